"""Naming and loading the players: scripted, pretrained, exported files and checkpoints."""
