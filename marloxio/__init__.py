"""marloxio: imc ".raw" recordings as numpy arrays, pandas and Arrow in one line.

>>> import marloxio
>>> ch = marloxio.read("pressure.raw")     # str, bytes or os.PathLike
>>> ch.name, ch.unit, ch.dt, ch.start_time, len(ch)
('Pressure', 'bar', 0.001, datetime.datetime(2024, 3, 15, 10, 30, 12, 500000), 2000)
>>> ch.samples, ch.time                    # float64, bit for bit the reader's
>>> ch.to_pandas()                         # Series on the time axis
>>> ch.to_parquet("pressure.parquet")      # zstd, metadata kept
>>> ch.overview(2000)                      # first, last, min, max of 2000 bins
>>> marloxio.merge(["pressure.raw", "temperature.raw"])

numpy is required; pandas and pyarrow are extras (``pip install 'marlox[all]'``).
The reading is done by the same native reader as the module ``marlox`` and
the programs, in ``marloxio._core``.
"""

try:
    from . import _core as _core
except ImportError as e:  # the source tree, where the core is not built
    raise ImportError("marloxio's native core (marloxio._core) is missing: install the package "
                      "(pip install .) and import it from outside the source tree") from e

from importlib.metadata import PackageNotFoundError as _NoDistribution, version as _version

from ._channel import Channel, read
from ._errors import ExportInterrupted, ExportUsageError, RawFileError
from ._export import ExportReport, export
from ._many import read_many
from ._merge import merge
from ._overview import Overview
from ._plot import plot
from ._catalog import catalog
from ._lazy import scan_polars, to_dask
from ._recording import info
from ._scan import Scan, scan

__all__ = ["Channel", "ExportInterrupted", "ExportReport", "ExportUsageError", "Overview", "RawFileError", "Scan",
           "catalog", "export", "info", "merge", "plot", "read", "read_many", "scan", "scan_polars", "to_dask"]

# The project's one version, from the project() line of CMakeLists.txt, as
# the installed distribution's metadata has it.
try:
    __version__: str = _version("marlox")
except _NoDistribution:  # a build that was never installed
    __version__ = "0+unknown"
