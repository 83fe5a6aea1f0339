"""Helpers shared by the Python tests; test modules import from here (or get
fixtures from tests/conftest.py), never from one another.

  support.programs    the built programs, running them, C's own number
                      formatting, exact float comparison, the tables the
                      converter and the merger write
  support.cases       case tables that more than one test module holds its
                      layer to (bad inputs, merges and their failures)
  support.processes   fresh interpreters (run_python) and measured program
                      runs (peak resident memory, wall time)
  support.privileges  running a program as an unprivileged user
  support.exports     the generated export tree and the checks of its outputs
"""
