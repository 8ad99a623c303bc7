"""Small helpers of the write tests: a call made on another thread (its own transaction
state), and a property list as a plain dict."""
import threading


def in_thread(f):
    out = []
    t = threading.Thread(target=lambda: out.append(f()))
    t.start()
    t.join(10)
    assert not t.is_alive()
    return out[0]


def props_dict(props):
    return {p.key_id: p.value.value() for p in props or []}
