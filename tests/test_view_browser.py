"""marlox-view in headless Chromium: the page lists the recordings, draws
the ones ticked, zooms with the wheel and asks the server again, shows
time, value and unit under the pointer, saves the visible range as CSV, and
loads nothing from anywhere but its own server."""

from __future__ import annotations

import csv
import io
import json
import re
import time

import numpy as np
import pytest
import rawfile
from PIL import Image

import marloxio
from support.viewer import Viewer, check_drawing, chromium, same_bits, visible, wait_for

# Finds the page's models and views, and elements inside Bokeh's shadow roots.
HELPERS = """
const doc = Bokeh.documents[0]
const model = (name) => doc.get_model_by_name(name)
const view = (name) => Bokeh.index.find_one(model(name))
function deep(root, selector, out = []) {
  for (const e of root.querySelectorAll("*")) {
    if (e.matches(selector)) out.push(e)
    if (e.shadowRoot) deep(e.shadowRoot, selector, out)
  }
  return out
}
function frame(name) {  // the plot's data area, in the window's pixels
  const v = view(name), c = deep(v.el.shadowRoot, "canvas")[0].getBoundingClientRect(), b = v.frame.bbox
  return {x: c.x + b.left, y: c.y + b.top, width: b.width, height: b.height}
}
"""

LINE = np.array([31, 119, 180])  # the line's colour, Bokeh's first


def signal(n: int, dt: float, seed: int) -> bytes:
    rng = np.random.default_rng(seed)
    codes = np.clip(np.cumsum(rng.integers(-30, 31, n)), -32000, 32000).astype("<i2")
    return codes.tobytes()


@pytest.fixture(scope="module")
def served(tmp_path_factory):
    d = tmp_path_factory.mktemp("browse")
    (d / "engine.raw").write_bytes(rawfile.channel(signal(400_000, 1e-3, 1), "int16", dt=1e-3, factor=0.01,
                                                   unit=b"kPa", name=b"Engine"))
    (d / "gearbox.raw").write_bytes(rawfile.channel(signal(30_000, 0.02, 2), "int16", dt=0.02,
                                                    time_offset=5.0, factor=0.1, unit=b"degC",
                                                    name=b"Gearbox"))
    with Viewer([d]) as v:
        yield v, [marloxio.read(d / "engine.raw"), marloxio.read(d / "gearbox.raw")]


@pytest.fixture(scope="module")
def browser(tmp_path_factory):
    downloads = tmp_path_factory.mktemp("downloads")
    d = chromium(downloads)
    d.downloads = downloads
    yield d
    d.quit()


def js(d, code: str, *args):
    return d.execute_script(HELPERS + code, *args)


def open_page(d, url: str) -> None:
    d.get(url)
    wait_for(lambda: d.execute_script("return !!(window.Bokeh && Bokeh.documents.length && "
                                      "Bokeh.documents[0].get_model_by_name('table') && "
                                      "Bokeh.index.find_one(Bokeh.documents[0].get_model_by_name('table')))"))


def answers(d) -> list[dict]:
    return d.execute_script("return window.marloxView || []")


def settled(d, rec: int, after: int = 0) -> dict:
    """The last answer for `rec` once no request has been made or been on
    its way for a while, with what its plot holds then (["t"], ["v"]): the
    answer and the data are read in one go, so they belong together."""
    snapshot = f"""
        const log = window.marloxView || [], busy = model('plots').children.some((p) => p.__marlox &&
          (p.__marlox.busy || p.__marlox.again))
        const last = log.slice(arguments[0]).filter((a) => a.rec === {rec}).pop(), s = model('data-{rec}')
        return [log.length, busy, last || null, s ? Array.from(s.data.t) : [], s ? Array.from(s.data.v) : []]"""

    def quiet():
        n, busy, last, t, v = js(d, snapshot, after)
        time.sleep(0.3)
        again = js(d, snapshot, after)
        if busy or again[1] or last is None or again[0] != n:
            return None
        return dict(last, t=np.array(t, dtype=np.float64), v=np.array(v, dtype=np.float64))
    return wait_for(quiet)


def drawn(entry: dict) -> tuple[np.ndarray, np.ndarray]:
    return entry["t"], entry["v"]


def tick(d, rec: int) -> None:
    """Clicks the checkbox in the list's row of recording `rec` (the grid
    puts its rows in the page in any order: the row is found by its "#")."""
    box = js(d, """
        for (const row of deep(view('table').el.shadowRoot, '.slick-row')) {
          const cells = row.querySelectorAll('.slick-cell')
          if (cells[1].textContent === String(arguments[0])) return cells[0].querySelector('input')
        }""", rec)
    box.click()


def line_columns(d, name: str) -> float:
    """The share of the plot's pixel columns that the line's colour is in."""
    f = js(d, f"return frame('{name}')")
    shot = Image.open(io.BytesIO(d.get_screenshot_as_png())).convert("RGB")
    scale = shot.width / d.execute_script("return window.innerWidth")
    box = [round(f[k] * scale) for k in ("x", "y")]
    crop = np.asarray(shot.crop((box[0], box[1], box[0] + round(f["width"] * scale),
                                 box[1] + round(f["height"] * scale))), dtype=int)
    near = (np.abs(crop - LINE).sum(axis=2) < 60)
    return float(near.any(axis=0).mean())


def point(d, x: float, y: float) -> None:
    """Moves the pointer to (x, y) of the window."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    a = ActionBuilder(d)
    a.pointer_action.move_to_location(round(x), round(y))
    a.perform()


def drag(d, x: float, y: float, dx: float) -> None:
    """A press at (x, y), a move by dx in steps, a release."""
    from selenium.webdriver.common.actions.action_builder import ActionBuilder
    a = ActionBuilder(d)
    a.pointer_action.move_to_location(round(x), round(y)).pointer_down()
    for k in range(1, 11):
        a.pointer_action.move_to_location(round(x + dx * k / 10), round(y))
    a.pointer_action.pointer_up()
    a.perform()


def test_draw_zoom_add_a_channel_and_save_the_range(served, browser):
    viewer, (engine, gearbox) = served
    d = browser
    open_page(d, viewer.url)
    assert answers(d) == []                          # nothing drawn before a pick
    tick(d, 0)
    first = settled(d, 0)
    # Drawn over the whole recording, at the plot's width, from the file.
    assert (first["start"], first["stop"]) == (float(engine.time[0]), float(engine.time[-1]))
    assert first["kind"] == "overview"
    assert first["bins"] == round(js(d, "return model('plot-0').inner_width"))
    assert js(d, "const r = model('time'); return [r.start, r.end]") == [first["start"], first["stop"]]
    check_drawing(engine, first["start"], first["stop"], first["bins"], first["kind"], *drawn(first))
    assert line_columns(d, "plot-0") > 0.95           # the picture is there, edge to edge

    # Hovering shows time, value and unit.
    f = js(d, "return frame('plot-0')")
    point(d, f["x"] + f["width"] / 2, f["y"] + f["height"] / 2)
    tip = wait_for(lambda: js(d, """
        const t = deep(document, '.bk-tooltip-content').map((e) => e.textContent).join(' ')
        return /time/.test(t) && t"""))
    assert re.search(r"time:\s*-?[0-9.e+-]+ s\b", tip) and re.search(r"Engine:\s*-?[0-9.e+-]+ kPa", tip), tip

    # The wheel zooms in around the pointer: a new request of a narrower
    # range, its answer again the file's.
    from selenium.webdriver.common.action_chains import ActionChains
    from selenium.webdriver.common.actions.wheel_input import ScrollOrigin
    n = len(answers(d))
    ActionChains(d).scroll_from_origin(ScrollOrigin.from_viewport(round(f["x"] + f["width"] / 3),
                                                                  round(f["y"] + f["height"] / 2)), 0, -600).perform()
    zoomed = settled(d, 0, n)
    assert first["start"] < zoomed["start"] < zoomed["stop"] < first["stop"]
    assert zoomed["stop"] - zoomed["start"] < 0.8 * (first["stop"] - first["start"])
    assert js(d, "const r = model('time'); return [r.start, r.end]") == [zoomed["start"], zoomed["stop"]]
    check_drawing(engine, zoomed["start"], zoomed["stop"], zoomed["bins"], zoomed["kind"], *drawn(zoomed))

    # A drag pans: the same width further on, asked again.
    n = len(answers(d))
    drag(d, f["x"] + f["width"] * 0.75, f["y"] + f["height"] / 2, -f["width"] / 4)
    panned = settled(d, 0, n)
    assert panned["start"] > zoomed["start"] and panned["stop"] > zoomed["stop"]
    assert abs((panned["stop"] - panned["start"]) - (zoomed["stop"] - zoomed["start"])) < 1e-6 * first["stop"]
    check_drawing(engine, panned["start"], panned["stop"], panned["bins"], panned["kind"], *drawn(panned))
    zoomed = panned

    # A second channel joins on the same time axis, the zoom kept.
    n = len(answers(d))
    tick(d, 1)
    second = settled(d, 1, n)
    assert js(d, "return model('plot-1').x_range === model('plot-0').x_range")
    start, end = js(d, "const r = model('time'); return [r.start, r.end]")
    assert (start, end) == (zoomed["start"], zoomed["stop"])
    assert second["start"] == max(start, float(gearbox.time[0])) and second["stop"] == end
    check_drawing(gearbox, second["start"], second["stop"], second["bins"], second["kind"], *drawn(second))
    assert line_columns(d, "plot-1") > 0.5

    # Save: the samples of both in the visible range, on one time axis.
    save = js(d, "return deep(view('save').el.shadowRoot, 'button')[0]")
    save.click()
    done = wait_for(lambda: [p for p in d.downloads.iterdir() if p.suffix == ".csv"])
    rows = list(csv.reader(io.StringIO(done[0].read_text())))
    assert rows[0] == ["time", "Engine", "Gearbox"]
    for col, ch in ((1, engine), (2, gearbox)):
        cells = [(float(r[0]), float(r[col])) for r in rows[1:] if r[col] != ""]
        want = visible(ch, start, end)
        assert same_bits([c[0] for c in cells], ch.read_time(want.start, want.stop))
        assert same_bits([c[1] for c in cells], ch.read_samples(want.start, want.stop))


def test_search_narrows_the_list(served, browser):
    viewer, _ = served
    d = browser
    open_page(d, viewer.url)
    field = js(d, "return deep(view('search').el.shadowRoot, 'input')[0]")
    field.send_keys("degc")
    wait_for(lambda: js(d, "return model('table').view.filter.indices.length === 1"))
    rows = wait_for(lambda: js(d, """
        const cells = deep(view('table').el.shadowRoot, '.slick-row .slick-cell.l2')
        return cells.length === 1 && cells.map((c) => c.textContent)"""))
    assert rows == ["Gearbox"]


def test_the_page_loads_nothing_from_elsewhere(served, browser):
    viewer, _ = served
    d = browser
    d.get_log("performance")
    open_page(d, viewer.url + "?show=0,1")
    settled(d, 1)
    own = f"http://{viewer.host}:{viewer.port}/"
    html = viewer.get("").body.decode()
    linked = re.findall(r"""(?:src|href)\s*=\s*["']([^"']*)""", html)
    assert linked and all(u.startswith(f"/{viewer.token}/") for u in linked), linked
    assert not re.search(r"https?://(?!127\.0\.0\.1)", html)
    fetched = [json.loads(e["message"])["message"] for e in d.get_log("performance")]
    urls = [m["params"]["request"]["url"] for m in fetched if m["method"] == "Network.requestWillBeSent"]
    assert urls and all(u.startswith((own, "data:", "blob:")) for u in urls), [
        u for u in urls if not u.startswith(own)]
    assert any("/api/data?" in u for u in urls)


def test_a_recording_that_cannot_be_drawn_says_why_in_plain_text(browser, tmp_path):
    # A file name is text, never HTML of the page.
    (tmp_path / "<b>quiet<b>.raw").write_bytes(rawfile.channel([], "int16", name=b"Quiet"))
    (tmp_path / "loud.raw").write_bytes(rawfile.channel([1, 2, 3], "int16", name=b"Loud"))
    d = browser
    with Viewer([tmp_path]) as viewer:
        open_page(d, viewer.url)
        tick(d, 0)
        said = wait_for(lambda: js(d, """
            const shown = model('plots').children  // the hint until the tick arrives
            return shown.length === 1 && shown[0].name !== 'hint' &&
              [shown[0].text, deep(view('plots').el.shadowRoot, 'b').length]"""))
        assert said == [f"{tmp_path}/&lt;b&gt;quiet&lt;b&gt;.raw: cannot be drawn, it holds no samples", 0]
        assert answers(d) == []
