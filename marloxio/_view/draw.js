// One plot's line, asked of the server whenever its range or its width
// changes: the overview of the visible range at the plot's pixel width, or
// the samples themselves when few are visible. At most one request per plot
// is on its way; a change meanwhile asks again once it is answered, so the
// plot ends on the last range without a queue of stale ones.
// Arguments: fig, src (its line's source), dots (the samples' markers),
// xr (the shared time range), plots (the column of the plots shown), rec (the recording's number), api (the
// server's api/ path), t0, t1 (the recording's first and last time).
const st = fig.__marlox || (fig.__marlox = {busy: false, again: false})
function ask() {
  if (!plots.children.includes(fig)) return  // not chosen at the moment
  if (st.busy) { st.again = true; return }
  const bins = Math.round(fig.inner_width)
  if (!(bins > 0)) return
  const lo = Math.max(xr.start, t0), hi = Math.min(xr.end, t1)
  if (!(lo <= hi)) { src.data = {t: [], v: []}; return }
  st.busy = true
  st.again = false
  const query = `rec=${rec}&start=${lo}&stop=${hi}&bins=${bins}`
  fetch(`${api}data?${query}`).then(async (r) => {
    if (!r.ok) throw new Error(`${r.status} ${await r.text()}`)
    const a = new Float64Array(await r.arrayBuffer()), n = a.length / 2
    const kind = r.headers.get("X-Marlox-Kind")
    src.data = {t: a.subarray(0, n), v: a.subarray(n)}
    // Markers for the samples when they stand apart, 4 pixels or more.
    dots.visible = kind === "samples" && 4 * n <= bins
    // What was asked and when it was drawn (ms since the page's start),
    // for whoever watches the page: its tests and benchmark.
    const entry = {rec, start: lo, stop: hi, bins, kind, points: n, at: performance.now()}
    requestAnimationFrame(() => requestAnimationFrame(() => { entry.drawn = performance.now() }))
    const log = window.marloxView || (window.marloxView = [])
    log.push(entry)
  }).catch((e) => console.error("marlox-view:", e)).finally(() => {
    st.busy = false
    if (st.again) ask()
  })
}
ask()
