"""Training with Ray RLlib: the options, the runners, the league, resuming, the best policy."""
