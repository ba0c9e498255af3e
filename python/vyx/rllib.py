"""Ray RLlib: env creators registered by name, a PPO configuration and episode metrics.
Needs ray[rllib] and torch (the "rllib" extra).

    import vyx.rllib
    config = vyx.rllib.ppo_config(opponent="evader", num_env_runners=2)
    algo = config.build_algo()

Importing this module registers three environments with `ray.tune.registry.register_env`
(again with `register_envs()`, after a new Ray session in the same process):

- "vyx-pursuit" (ENV): red learns against a blue policy. An env runner asking for a
  vector of envs (gym_env_vectorize_mode "vector_entry_point", what ppo_config sets) gets
  the native vyx.vector_env.PursuitVectorEnv, one batch stepping all its sub-environments
  in one call; otherwise one vyx.gymnasium_env.PursuitEnv. env_config keys: blue (a
  policy by name, as `vyx run` takes it: the scenario's or "passive" by default), scenario
  (a vyx.scenarios name), settings (catalogue keys and values), num_threads (of the native
  batch, 1 by default: an env runner holds one CPU), and the environment options
  (vyx.env_options: action_units, normalize_observations, terminal_penalties,
  fuel_out_ends, observe_fuel_time, shaping).
- "vyx-pursuit-blue" (BLUE_ENV): blue learns against a red policy (env_config key red,
  the scenario's or "pursuer" by default), rewarded with the negative of red's reward;
  scenario, settings and the options as above.
- "vyx-pursuit-multiagent" (MULTIAGENT_ENV): both satellites learn, each with its own
  policy ("red_sat" and "blue_sat", module ids equal to the agent names), over
  vyx.pettingzoo_env.PursuitParallelEnv wrapped in RLlib's ParallelPettingZooEnv.
  env_config keys: scenario (its settings and options), settings, zero_sum (blue rewarded
  with the negative of red's reward), and the same options.

The creators are module-level functions, so Ray pickles them by reference (see
vyx.training.envs).
A Gymnasium id would not do this: "vyx/Pursuit-v0" is registered by `import vyx`, which an
env runner never runs.
"""


from __future__ import annotations

from vyx.extras import require

require("rllib")  # one line naming what is missing, before Ray or torch fails inside

from vyx.training.config import PursuitMetrics, ppo_config
from vyx.training.envs import (BlueEnv, pursuit_blue_env, pursuit_env, pursuit_multiagent_env,
                               register_envs)
from vyx.training.names import (BLUE_ENV, CAPTURES, ENV, ENV_OPTIONS, EPISODES, MULTIAGENT_ENV,
                                NODE_STEPS, RETURNS)

__all__ = ["BLUE_ENV", "BlueEnv", "CAPTURES", "ENV", "ENV_OPTIONS", "EPISODES",
           "MULTIAGENT_ENV", "NODE_STEPS", "PursuitMetrics", "RETURNS", "ppo_config",
           "pursuit_blue_env", "pursuit_env", "pursuit_multiagent_env", "register_envs"]
