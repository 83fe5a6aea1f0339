"""marlox-view: a server that shows recordings in the browser (Bokeh).

sources.py finds and opens the recordings, data.py computes what a plot
draws and what a CSV holds, api.py answers the page's requests, page.py lays
out the page, cli.py is the program. Needs the extra ``marlox[view]``.
"""
