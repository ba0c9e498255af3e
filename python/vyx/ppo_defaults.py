"""PPO's hyperparameters where `vyx train` and `vyx.rllib.ppo_config` are given none, kept
apart so that `vyx train --help` can show them without importing Ray."""

from __future__ import annotations

from types import MappingProxyType

PPO_DEFAULTS = MappingProxyType({
    "hidden": (64, 64),          # hidden layer sizes of the policy and value networks
    "lr": 3e-4,                  # Adam's learning rate
    "train_batch_size": 16384,   # env steps per iteration
    "minibatch_size": 4096,      # env steps per gradient step
    "num_epochs": 8,             # passes over each iteration's batch
    "entropy_coeff": 0.0,        # weight of the entropy bonus
    "gamma": 0.99,               # discount factor
})

# Where the environments step. On one machine they step in the training process: sampling
# costs a few tens of microseconds per env step there, less than handing fragments between
# processes would, and PPO samples and learns in turn, so a second process would leave one
# of them idle. On a cluster, env runners on other nodes add sampling (--env-runners).
RUNNER_DEFAULTS = MappingProxyType({
    "env_runners": 0,            # Ray actors stepping environments; 0: the training process
    "envs_per_runner": 256,      # games each of them steps at once
})
