"""A training run's folder: its record, progress, checkpoints and curves."""
