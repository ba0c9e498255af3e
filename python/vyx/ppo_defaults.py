"""PPO's hyperparameters where `vyx train` and `vyx.rllib.ppo_config` are given none, kept
apart so that `vyx train --help` can show them without importing Ray."""

from __future__ import annotations

from types import MappingProxyType

PPO_DEFAULTS = MappingProxyType({
    "hidden": (64, 64),          # hidden layer sizes of the policy and value networks
    "lr": 3e-4,                  # Adam's learning rate
    "train_batch_size": 8192,    # env steps per iteration
    "minibatch_size": 1024,      # env steps per gradient step
    "num_epochs": 6,             # passes over each iteration's batch
    "entropy_coeff": 0.0,        # weight of the entropy bonus
    "gamma": 0.99,               # discount factor
})
