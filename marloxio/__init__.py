from .export import ExportReport, export
