// The save button: the samples of the visible time range of every plotted
// recording, as one CSV file from the server.
// Arguments: xr (the shared time range), recs (the recordings' numbers),
// api (the server's api/ path).
const query = recs.map((r) => `rec=${r}`).join("&")
const link = document.createElement("a")
link.href = `${api}csv?${query}&start=${xr.start}&stop=${xr.end}`
link.download = ""
document.body.appendChild(link)
link.click()
link.remove()
