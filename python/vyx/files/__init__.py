"""Readers of the files vyx is given: bounded, and checked by one schema per file."""
