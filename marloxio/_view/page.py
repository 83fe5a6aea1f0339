"""The viewer's page, a Bokeh document per browser tab: the list of the
recordings with a search field, a plot per chosen recording stacked on one
time axis, a button that saves the visible range as CSV. The lines are
filled by the page itself (draw.js) from the server's api/data; the server
side here only lays out what is chosen."""

from __future__ import annotations

import html
from importlib import resources
from typing import Any, cast

from bokeh.document import Document
from bokeh.layouts import column, row
from bokeh.models import (BoxZoomTool, CDSView, ColumnDataSource, CustomJS, HoverTool, IndexFilter, PanTool,
                          Range1d, ResetTool, WheelZoomTool)
from bokeh.models.widgets import Button, DataTable, Div, TableColumn, TextInput
from bokeh.plotting import figure

from . import data
from .api import State
from .sources import Recording

_DRAW_JS = resources.files(__package__).joinpath("draw.js").read_text(encoding="utf-8")
_SAVE_JS = resources.files(__package__).joinpath("save.js").read_text(encoding="utf-8")

PLOT_HEIGHT = 240


def _duration_text(seconds: float | None, unit: str | None) -> str:
    if seconds is None:
        return ""
    return f"{seconds:.6g} {unit or ''}".rstrip()


def _table_data(recordings: list[Recording]) -> dict[str, list[Any]]:
    rows = [r.describe() for r in recordings]
    return {
        "index": [r["index"] for r in rows],
        "name": [r["name"] or "" for r in rows],
        "unit": [r["unit"] or "" for r in rows],
        "samples": [r["samples"] for r in rows],
        "duration": [_duration_text(r["duration"], r["time_unit"]) for r in rows],
        "start": [r["start_time"] or "" for r in rows],
        "complete": ["yes" if r["complete"] else "no" for r in rows],
        "file": [r["file"] + ("" if r["drawable"] else f" (cannot be drawn: {r['why_not']})") for r in rows],
    }


def _matches(row: dict[str, Any], words: list[str]) -> bool:
    text = " ".join(str(row[k]) for k in ("name", "unit", "file", "start")).casefold()
    return all(w in text for w in words)


def _plot(rec: Recording, xr: Range1d, plots: Any, api: str) -> Any:
    ch = rec.channel
    name = ch.name or "value"
    unit = ch.unit or ""
    time_unit = ch.time_unit or "s"
    wheel = WheelZoomTool(dimensions="width")
    f = figure(x_range=xr, height=PLOT_HEIGHT, sizing_mode="stretch_width", name=f"plot-{rec.index}",
               tools=[wheel, PanTool(dimensions="width"), BoxZoomTool(dimensions="width"), ResetTool()],
               active_scroll=wheel, output_backend="canvas")
    f.toolbar.logo = None
    src = ColumnDataSource({"t": [], "v": []}, name=f"data-{rec.index}")
    line = f.line("t", "v", source=src, line_width=1.2)
    dots = f.scatter("t", "v", source=src, size=4, visible=False)
    f.add_tools(HoverTool(renderers=[line], mode="vline",
                          tooltips=[("time", f"@t{{%.9g}} {time_unit}"), (name, f"@v{{%.9g}} {unit}")],
                          formatters={"@t": "printf", "@v": "printf"}))
    start = ch.start_time_text or "start unknown"
    f.title = f"{name}" + (f" [{unit}]" if unit else "") + f" \u2014 {rec.label}, {start}"
    f.yaxis.axis_label = f"{name} [{unit}]" if unit else name
    t0, t1 = data.span(ch)
    draw = CustomJS(args={"fig": f, "src": src, "dots": dots, "xr": xr, "plots": plots, "rec": rec.index,
                          "api": api, "t0": t0, "t1": t1}, code=_DRAW_JS)
    xr.js_on_change("start", draw)
    xr.js_on_change("end", draw)
    f.js_on_change("inner_width", draw)
    plots.js_on_change("children", draw)  # shown again after a while
    return f


def make_document(doc: Document, state: State, api: str) -> None:
    """Fills a new tab's document. A request's ?show=I,J picks those
    recordings at once; a single recording is drawn at once."""
    recordings = state.recordings
    doc.title = "marlox-view"
    table_data = _table_data(recordings)
    rows = [dict(zip(table_data, values)) for values in zip(*table_data.values())]
    source = ColumnDataSource(table_data, name="recordings")
    view = CDSView(filter=IndexFilter(indices=list(range(len(recordings)))))
    columns = [TableColumn(field="index", title="#", width=40), TableColumn(field="name", title="name"),
               TableColumn(field="unit", title="unit", width=60),
               TableColumn(field="samples", title="samples", width=100),
               TableColumn(field="duration", title="duration", width=100),
               TableColumn(field="start", title="start time", width=190),
               TableColumn(field="complete", title="complete", width=70),
               TableColumn(field="file", title="file", width=300)]
    table = DataTable(source=source, view=view, columns=columns, selectable="checkbox", index_position=None,
                      sizing_mode="stretch_width", height=min(320, 32 + 26 * max(1, len(recordings))),
                      name="table")
    search = TextInput(placeholder="search name, unit, file, start", name="search", width=320)
    save = Button(label="Save visible range as CSV", name="save", disabled=True, width=220)
    # One time axis for every plot of the tab; a recording's plot is made
    # when it is first chosen and kept for when it is chosen again.
    xr = Range1d(start=0, end=1, name="time")
    made: dict[int, Any] = {}
    shown: dict[str, bool] = {"any": False}
    save_js = CustomJS(args={"xr": xr, "recs": [], "api": api}, code=_SAVE_JS)
    save.js_on_click(save_js)
    hint = Div(text="Tick recordings in the list to draw them; wheel zooms, drag pans.", name="hint")
    plots = column(hint, sizing_mode="stretch_width", name="plots")

    def on_search(attr: str, old: str, new: str) -> None:
        words = new.casefold().split()
        view.filter = IndexFilter(indices=[i for i, r in enumerate(rows) if _matches(r, words)])

    def show(chosen: list[int]) -> None:
        picked = [recordings[i] for i in sorted(set(chosen)) if 0 <= i < len(recordings)]
        drawn = [r for r in picked if r.why_not is None]
        # A Div shows HTML: file names are text.
        notes = [html.escape(f"{r.label}: cannot be drawn, {r.why_not}") for r in picked if r.why_not is not None]
        if not drawn:
            plots.children = [Div(text="<br>".join(notes)) if notes else hint]
            save.disabled = True
            shown["any"] = False
            return
        spans = [data.span(r.channel) for r in drawn]
        lo, hi = min(s[0] for s in spans), max(s[1] for s in spans)
        if not hi > lo:  # a single sample: one interval around it
            dt = drawn[0].channel.dt or 1.0
            lo, hi = lo - dt, hi + dt
        start, end = lo, hi
        now = cast(float, xr.start), cast(float, xr.end)
        if shown["any"] and lo <= now[0] < now[1] <= hi:
            start, end = now  # the zoom stays while it fits
        xr.update(bounds=None)
        xr.update(start=start, end=end, bounds=(lo, hi))
        shown["any"] = True
        figs = []
        for r in drawn:
            if r.index not in made:
                made[r.index] = _plot(r, xr, plots, api)
            f = made[r.index]
            f.xaxis.axis_label = None
            figs.append(f)
        units = list(dict.fromkeys(r.channel.time_unit or "s" for r in drawn))
        figs[-1].xaxis.axis_label = f"time [{', '.join(units)}]"
        if len(units) > 1:
            notes.append(html.escape(f"These recordings count time in different units ({', '.join(units)}): "
                                     "each is drawn at its own numbers on the one axis."))
        plots.children = [*figs, *([Div(text="<br>".join(notes))] if notes else [])]
        save_js.args = {"xr": xr, "recs": [r.index for r in drawn], "api": api}
        save.disabled = False

    def on_select(attr: str, old: list[int], new: list[int]) -> None:
        show(new)

    search.on_change("value_input", on_search)
    source.selected.on_change("indices", on_select)

    chosen: list[int] = []
    request = cast(Any, doc.session_context).request if doc.session_context else None
    asked = request.arguments.get("show") if request is not None else None
    if asked:
        for part in b",".join(asked).split(b","):
            if part.strip().isdigit() and int(part) < len(recordings):
                chosen.append(int(part))
    elif len(recordings) == 1:
        chosen = [0]
    if chosen:
        source.selected.indices = sorted(set(chosen))
        show(chosen)
    doc.add_root(column(row(search, save), table, plots, sizing_mode="stretch_width", name="page"))
