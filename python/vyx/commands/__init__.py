"""The commands of python -m vyx, one module each."""
