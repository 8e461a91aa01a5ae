"""Stand-ins for the outside parties, serving on loopback only."""
