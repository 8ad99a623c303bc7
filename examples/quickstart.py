"""A first look at zentoq."""
import _zentoq

print(f"zentoq {_zentoq.version()}")
