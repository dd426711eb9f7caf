"""A nautilus-python extension for file_manager_bench.py only: it times, in
Nautilus's own process, how long a folder takes to be listed and to have
every file's state shown, and stands around the real extension without
changing it.

Environment (set by the benchmark):
  CIRROVA_PROBE_LOG     file the events go to, one a line: SECONDS EVENT ARGS
                        (SECONDS from CLOCK_MONOTONIC)
  CIRROVA_PROBE_FIRST   URI of the folder Nautilus was started on; once it is
                        listed, the probe opens
  CIRROVA_PROBE_OPEN    URI of the folder measured, in a new window
  CIRROVA_PROBE_COUNT   its number of entries
  CIRROVA_PROBE_WRAP    path of the real extension, or empty: without it the
                        probe provides nothing, and Nautilus calls no
                        extension for the files

Events: "loaded" as Nautilus loads the probe; "first N" when the first
folder's view holds N rows; "open URI" just before the folder is opened;
"view N TITLE" when the new window's view is found (polled every
CIRROVA_PROBE_POLL_MS, default 250), holding N rows; "rows N" each time the
opened window's view holds N rows; "done URI" as the real extension's
update of a file completes (synchronously or through
info_provider_update_complete_invoke); "cancel URI" when Nautilus cancels
an update (and with CIRROVA_PROBE_ASKS set, "ask URI" as Nautilus asks for
each); "quit" when all is seen.
"""

import importlib.machinery
import os
import time
import types

import gi

gi.require_version("Nautilus", "4.0")
gi.require_version("Gtk", "4.0")
from gi.repository import GLib, GObject, Gio, Gtk, Nautilus  # noqa: E402

LOG = open(os.environ["CIRROVA_PROBE_LOG"], "a", buffering=1)
FIRST = os.environ["CIRROVA_PROBE_FIRST"]
OPEN = os.environ["CIRROVA_PROBE_OPEN"]
COUNT = int(os.environ["CIRROVA_PROBE_COUNT"])
WRAP = os.environ.get("CIRROVA_PROBE_WRAP", "")
PREFIX = OPEN.rstrip("/") + "/"


def event(*words):
    LOG.write(f"{time.monotonic():.6f} {' '.join(str(w) for w in words)}\n")


state = {"opened": False, "views": {}, "rows": 0, "done": set(), "quit": False, "last": 0.0}


def views_in(widget):
    """The column and grid views under `widget`. Their own rows are not
    walked: a walk through a thousand rows every 20 ms kept Nautilus's main
    thread busy and made a listing eight times slower."""
    found = []
    child = widget.get_first_child()
    while child is not None:
        if isinstance(child, (Gtk.ColumnView, Gtk.GridView)):
            found.append(child)
        else:
            found.extend(views_in(child))
        child = child.get_next_sibling()
    return found


# Once every row is there, updates still missing after this long are taken
# as never coming (the table then counts fewer states than files).
SETTLE_SECONDS = 5.0


def finished():
    if state["rows"] < COUNT:
        return False
    if not WRAP or len(state["done"]) >= COUNT:
        return True
    return time.monotonic() - state["last"] >= SETTLE_SECONDS


def settle():
    maybe_quit()
    return not state["quit"]


def maybe_quit():
    if state["quit"] or not finished():
        return
    state["quit"] = True
    event("quit")
    # A moment for late events to be logged, then Nautilus ends.
    GLib.timeout_add(500, lambda: Gio.Application.get_default().quit() and False)


def rows_changed(model, *_):
    n = model.get_n_items()
    if n != state["rows"]:
        state["rows"] = n
        event("rows", n)
    maybe_quit()


def watch():
    """Every 20 ms until the measured folder's view is found: the windows'
    views, and when the first folder is listed, the open."""
    windows = Gtk.Window.get_toplevels()
    for i in range(windows.get_n_items()):
        window = windows.get_item(i)
        for view in views_in(window):
            if id(view) in state["views"]:
                continue
            model = view.get_model()
            if model is None:
                continue
            title = window.get_title() or ""
            if not state["opened"]:
                if model.get_n_items() > 0:
                    state["views"][id(view)] = view
                    state["opened"] = True
                    event("first", model.get_n_items())
                    event("open", OPEN)
                    Gio.Application.get_default().open([Gio.File.new_for_uri(OPEN)], "")
            elif title:
                state["views"][id(view)] = view
                # Rows already there were added before this moment: a
                # listing done by then is timed late by up to a poll.
                event("view", model.get_n_items(), title)
                model.connect("items-changed", rows_changed)
                rows_changed(model)
                if WRAP:
                    GLib.timeout_add(500, settle)
                return False
    return True


event("loaded")
GLib.timeout_add(int(os.environ.get("CIRROVA_PROBE_POLL_MS", "250")), watch)


def load_real():
    loader = importlib.machinery.SourceFileLoader("cirrova_real_extension", WRAP)
    module = types.ModuleType(loader.name)
    module.__file__ = WRAP
    loader.exec_module(module)
    return module


if not WRAP:
    # A provider Nautilus asks nothing per file: without any, nautilus-python
    # 4.0 (Nautilus 43) lets the module go, and the probe with it.
    class ProbeNothing(GObject.GObject, Nautilus.ColumnProvider):
        def get_columns(self):
            return []

if WRAP:
    real_module = load_real()
    real_complete = Nautilus.info_provider_update_complete_invoke

    def complete(closure, provider, handle, result):
        # Nautilus asked the probe's provider, and is answered as from it.
        asked = handles.pop(id(handle), None)
        real_complete(closure, asked[1] if asked else provider, handle, result)
        done(asked[0] if asked else None)

    # The real extension completes through this name of the module.
    Nautilus.info_provider_update_complete_invoke = complete
    handles = {}

    def done(uri):
        if uri is None or not uri.startswith(PREFIX) or uri in state["done"]:
            return
        state["done"].add(uri)
        state["last"] = time.monotonic()
        event("done", uri)
        if len(state["done"]) >= COUNT:
            maybe_quit()

    real_info = next(getattr(real_module, n)() for n in dir(real_module)
                     if isinstance(getattr(real_module, n), type)
                     and issubclass(getattr(real_module, n), Nautilus.InfoProvider))
    real_columns = next(getattr(real_module, n)() for n in dir(real_module)
                        if isinstance(getattr(real_module, n), type)
                        and issubclass(getattr(real_module, n), Nautilus.ColumnProvider))

    class ProbeColumns(GObject.GObject, Nautilus.ColumnProvider):
        def get_columns(self):
            return real_columns.get_columns()

    class ProbeInfo(GObject.GObject, Nautilus.InfoProvider):
        def update_file_info_full(self, provider, handle, closure, file):
            handles[id(handle)] = (file.get_uri(), provider)
            if os.environ.get("CIRROVA_PROBE_ASKS"):
                event("ask", file.get_uri())
            result = real_info.update_file_info_full(provider, handle, closure, file)
            if result != Nautilus.OperationResult.IN_PROGRESS:
                asked = handles.pop(id(handle), None)
                done(asked[0] if asked else None)
            return result

        def cancel_update(self, provider, handle):
            asked = handles.pop(id(handle), None)
            event("cancel", asked[0] if asked else "?")
            real_info.cancel_update(provider, handle)
