#!/usr/bin/python3
# Stand-in for the GNOME Files extension, for packaging work.
import gi

gi.require_version("Nautilus", "4.0")
from gi.repository import GObject, Nautilus  # noqa: E402


class AvailabilityColumn(GObject.GObject, Nautilus.ColumnProvider):
    def get_columns(self):
        return (Nautilus.Column(name="CirrovaAvailability", attribute="cirrova_availability",
                                label="Availability", description="Cloud state"),)
