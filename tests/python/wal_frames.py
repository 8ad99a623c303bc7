"""Reads the WAL frames of a database file, as the tests that check what a write logged
need them: (type, transaction id, payload) in file order, from the start of the primary
region up to the first zero length word."""
import struct

BEGIN, COMMIT = 1, 2
CREATE_NODE, CREATE_NODES_BATCH = 10, 12
ADD_EDGES_BATCH, ADD_EDGES_PROPS_BATCH = 23, 24
DEFINE_LABEL, ADD_NODE_LABEL, REMOVE_NODE_LABEL = 30, 31, 32
DEFINE_ETYPE, DEFINE_PROPKEY, SET_NODE_PROP = 40, 50, 51


def frames(path):
    with open(path, "rb") as f:
        data = f.read()
    (page_size,) = struct.unpack_from("<I", data, 16)
    wal_start, wal_pages = struct.unpack_from("<QQ", data, 64)
    pos = wal_start * page_size
    end = pos + wal_pages * page_size
    out = []
    while pos + 24 <= end:
        (total,) = struct.unpack_from("<I", data, pos)
        if total == 0:
            break
        rtype = data[pos + 4]
        (tx,) = struct.unpack_from("<Q", data, pos + 8)
        (plen,) = struct.unpack_from("<I", data, pos + 16)
        out.append((rtype, tx, data[pos + 20:pos + 20 + plen]))
        pos += (total + 7) // 8 * 8
    return out


def of_type(path, *types):
    return [(t, p) for t, _, p in frames(path) if t in types]
