"""The compiled module, imported once with an explanation when it is missing."""

try:
    import trela_backend_cpu as backend
except ImportError as exc:  # pragma: no cover - depends on the installation
    raise ImportError(
        "trela needs its compiled module trela_backend_cpu, which failed to import "
        f"({exc}). Install trela with pip from its source tree, or put a build directory on sys.path."
    ) from exc

__all__ = ["backend"]
