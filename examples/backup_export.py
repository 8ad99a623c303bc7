"""Backups, restores, export and import.

    python3.13 examples/backup_export.py

Online backup of an open database, inspection of the copy, restore into a new place, an
offline backup of a closed file, then the graph written as JSON (one document, and JSON
lines) and the document read back into an empty database.
"""
import os
import tempfile

from _zentoq import (BackupOptions, Database, ExportOptions, ImportOptions, PropValue, RestoreOptions,
                     backup_info, create_backup, create_offline_backup, restore_backup)


def fill(db: Database) -> None:
    db.begin()
    name = db.get_or_create_propkey("name")
    follows = db.get_or_create_etype("follows")
    ids = [db.upsert_node(f"user:{i}", [(name, PropValue.string(f"user {i}"))]) for i in range(100)]
    for a, b in zip(ids, ids[1:]):
        db.add_edge(a, follows, b)
    db.commit()


def summary(db: Database) -> str:
    return f"{db.count_nodes()} nodes, {db.count_edges()} edges"


with tempfile.TemporaryDirectory() as tmp:
    src_path = os.path.join(tmp, "live")
    with Database(src_path) as db:
        fill(db)
        print("source:", summary(db))

        # Online backup: the database stays open. By default the backup checkpoints first,
        # so the copy holds every commit in its image; ".zentoq" is added to the name.
        result = create_backup(db, os.path.join(tmp, "backup"), BackupOptions(checkpoint=True))
        print(f"backup: {result.path} ({result.size} bytes)")
        info = backup_info(result.path)
        print(f"backup info: {info.path}, {info.size} bytes")

        # Export while open: one JSON document (pretty-printed here) and JSON lines. It
        # carries nodes, keys, properties and edges, not labels or node vectors (the guide
        # lists what it leaves out): a backup is the way to copy a database whole.
        export = db.export_to_json(os.path.join(tmp, "graph.json"), ExportOptions(pretty=True))
        print(f"export: {export.node_count} nodes, {export.edge_count} edges")
        lines = db.export_to_jsonl(os.path.join(tmp, "graph.jsonl"))
        print(f"JSON lines: {lines.node_count} nodes, {lines.edge_count} edges")

    # Restore: copy a backup to a new place (refused over an existing file unless
    # overwrite is set) and open the copy as any database.
    restored = restore_backup(result.path, os.path.join(tmp, "restored"), RestoreOptions(overwrite=False))
    with Database(restored) as copy:
        print("restored:", summary(copy))

    # Offline backup: a copy of a file no process has open for writing. Unlike
    # create_backup it takes both paths exactly as given, so the copy is named with
    # ".zentoq": Database(path) adds the suffix to a path that lacks it, and would open (or
    # create) "offline.zentoq" beside a backup written as "offline".
    offline = create_offline_backup(src_path + ".zentoq", os.path.join(tmp, "offline.zentoq"))
    with Database(offline.path) as copy:
        print(f"offline backup: {os.path.basename(offline.path)}:", summary(copy))

    # Import: read the JSON document into an empty database, in batches of 50 nodes.
    # Nodes whose key already exists are skipped (skip_existing, the default), so an
    # import can be repeated.
    with Database(os.path.join(tmp, "imported")) as fresh:
        first = fresh.import_from_json(os.path.join(tmp, "graph.json"), ImportOptions(batch_size=50))
        again = fresh.import_from_json(os.path.join(tmp, "graph.json"))
        print(f"import: {first.node_count} nodes and {first.edge_count} edges; again: {again.skipped} skipped")
        print("imported:", summary(fresh))
