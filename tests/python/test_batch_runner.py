"""The env runners that step vyx games as arrays hand RLlib what its own runners would:
valid episodes, cut and continued across fragments, with the log-probabilities and
distribution inputs of the module that acted."""

import numpy as np
import pytest

pytest.importorskip("ray.rllib")
torch = pytest.importorskip("torch")

import ray  # noqa: E402

import vyx.rllib  # noqa: E402


@pytest.fixture(scope="module")
def local_ray():
    ray.init(address="local", _node_ip_address="127.0.0.1", num_cpus=1, include_dashboard=False,
             log_to_driver=False)
    yield
    ray.shutdown()


def runner(learner, **kwargs):
    config = vyx.rllib.ppo_config(learner=learner, num_env_runners=0, num_envs_per_env_runner=4,
                                  train_batch_size=256, minibatch_size=128, num_epochs=1,
                                  hidden=(16,), **kwargs)
    return config.env_runner_cls(config=config)


@pytest.mark.parametrize("learner, opponent", [("red", "evader"), ("blue", "sprint")])
def test_fragments_are_valid_episodes_continued_across_calls(local_ray, learner, opponent):
    r = runner(learner, opponent=opponent)
    seen = {}
    for _ in range(4):
        episodes = r.sample(num_timesteps=150)
        assert sum(len(e) for e in episodes) >= 150
        for e in episodes:
            e.validate()
            assert e.t_started == seen.get(e.id_, 0)  # a piece starts where the last ended
            seen[e.id_] = e.t_started + len(e)
            assert e.is_done == (e.is_terminated or e.is_truncated)
    assert any(e.is_done for e in episodes) or learner == "red"


def test_the_kept_outputs_are_the_modules_for_the_kept_actions(local_ray):
    r = runner("red")
    episode = max(r.sample(num_timesteps=80), key=len)
    obs = torch.from_numpy(np.asarray(episode.get_observations(slice(0, len(episode)))))
    actions = np.asarray(episode.get_actions(slice(0, len(episode))))
    inputs = episode.get_extra_model_outputs("action_dist_inputs", slice(0, len(episode)))
    logp = episode.get_extra_model_outputs("action_logp", slice(0, len(episode)))
    with torch.no_grad():
        out = r.module.forward_exploration({"obs": obs})["action_dist_inputs"]
        dist = r.module.get_exploration_action_dist_cls().from_logits(out)
        expected = dist.logp(torch.from_numpy(actions)).numpy()
    assert np.allclose(out.numpy(), inputs, atol=1e-6)
    assert np.allclose(logp, expected, atol=1e-5)


def test_whole_episodes_and_random_actions_are_refused_in_one_line(local_ray):
    r = runner("red")
    for kwargs in ({"num_episodes": 2}, {"num_timesteps": 8, "random_actions": True}):
        with pytest.raises(ValueError, match="fragments of timesteps"):
            r.sample(**kwargs)
