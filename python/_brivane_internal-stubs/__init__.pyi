"""Type stubs for _brivane_internal, created by _brivane at import."""

from _brivane import DatasetRuntime

class InternalFault(BaseException):
    """Raised when native code called from Python fails unrecoverably."""

def verify_cache(runtime: DatasetRuntime, path: str, quick: bool) -> dict[str, int]: ...
