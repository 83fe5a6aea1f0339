"""Folders of recordings to Parquet, text tables or CSV: marloxio.export()
and the program marlox-export.

    report = marloxio.export("bench/2024-03", "out")          # all cores
    report = marloxio.export(["a.raw", "runs"], "out", format="csv")
    report = marloxio.export("runs", "out", client=dask_client)

Every output is written under a hidden temporary name in its own directory
and renamed into place, so a final name only ever holds a whole file. An
output remembers its input's size and modification time, and a later run
skips the inputs that still match.

The modules, one concern each: plan (the jobs), stamp (what a rerun
compares), formats (name -> extension and writer), task (one file's
export), runners (the local pool, Dask), progress, catalog (the outputs without a
source, DEST/_catalog), run (export() and its report), cli (marlox-export).
"""

from .._errors import ExportInterrupted, ExportUsageError
from .formats import FORMATS, LAYOUTS, Format
from .plan import Job, plan
from .run import ExportReport, export
from .runners import DaskRunner, LocalRunner, Runner, usable_cores
from .task import FileResult, export_file

__all__ = ["DaskRunner", "ExportInterrupted", "ExportReport", "ExportUsageError", "FORMATS", "FileResult",
           "Format", "Job", "LAYOUTS", "LocalRunner", "Runner", "export", "export_file", "plan",
           "usable_cores"]
