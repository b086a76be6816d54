"""logsvandrel: count Ethereum event logs in a liblogsvandrel store from Python.

The package calls the installed C library (liblogsvandrel.so.1) in process
through ctypes, with no dependency outside the standard library::

    import logsvandrel

    with logsvandrel.open("/data/mainnet") as store:
        n = store.count(address="0xa0b86991c6218b36c1d19d4a2e9eb0ce3606eb48",
                        topics=["0xddf252ad1be2c89b69c2b068fc378daa952ba7f163c4a11628f55a4df523b3ef"],
                        from_block=18_000_000)

`store.time_series("1d", ...)` counts in buckets of hours, days or weeks of
the blocks' timestamps.  `Client(url)` counts through a running `qev serve`
with the same `count`, `series` and `time_series`.
Every status of the library is an exception class under `Error`; the
library's diagnostic lines go to the logger "logsvandrel".  The library is
found through LOGSVANDREL_LIBRARY, the dynamic loader, or the install
prefixes (see `LibraryNotFoundError`).
"""

from . import errors, results
from .client import Client
from .errors import *  # noqa: F403 (errors.__all__: Error and its subclasses, status_class)
from .results import *  # noqa: F403 (results.__all__: what the calls return)
from .store import Store, open

__version__ = "1.0.0"

__all__ = ["Client", "Store", "open"]
__all__ += errors.__all__
__all__ += results.__all__
