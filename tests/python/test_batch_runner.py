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


def rllib_episode(piece, agent):
    """What RLlib's own constructor makes of a league piece's steps, one dict per step."""
    from ray.rllib.env.multi_agent_episode import MultiAgentEpisode

    single = piece.agent_episodes[agent]
    steps = range(len(single))
    obs = single.get_observations(slice(0, len(single) + 1))
    extras = {key: single.get_extra_model_outputs(key, slice(0, len(single)))
              for key in single.extra_model_outputs}
    return MultiAgentEpisode(
        id_=piece.id_,
        observations=[{agent: o} for o in obs],
        infos=[{agent: {}} for _ in range(len(single) + 1)],
        actions=[{agent: single.get_actions(t)} for t in steps],
        rewards=[{agent: float(single.get_rewards(t))} for t in steps],
        extra_model_outputs=[{agent: {k: v[t] for k, v in extras.items()}} for t in steps],
        terminateds={agent: piece.is_terminated, "__all__": piece.is_terminated},
        truncateds={agent: piece.is_truncated, "__all__": piece.is_truncated},
        env_t_started=piece.env_t_started, agent_t_started={agent: single.t_started},
        len_lookback_buffer=0, agent_episode_ids={agent: single.id_},
        agent_module_ids={agent: agent}, observation_space=piece.observation_space,
        action_space=piece.action_space).to_numpy()


def view(episode):
    """What the learner reads of a one-agent multi-agent episode."""
    (agent,) = episode.agent_episodes
    single = episode.agent_episodes[agent]
    return {"len": len(episode), "env_t": episode.env_t, "env_t_started": episode.env_t_started,
            "done": (episode.is_terminated, episode.is_truncated, episode.is_done),
            "numpy": episode.is_numpy,
            "agent_t_started": dict(episode.agent_t_started),
            "env_t_to_agent_t": list(episode.env_t_to_agent_t[agent].data),
            "module": episode.module_for(agent), "ids": episode.agent_episode_ids,
            "single": (single.id_, single.agent_id, single.module_id,
                       single.multi_agent_episode_id, single.t_started, single.t,
                       single.is_terminated, single.is_truncated),
            "obs": np.asarray(single.get_observations(slice(0, len(single) + 1))).tolist(),
            "actions": np.asarray(single.get_actions(slice(0, len(single)))).tolist(),
            "rewards": np.asarray(single.get_rewards(slice(0, len(single)))).tolist(),
            "extras": {key: np.asarray(single.get_extra_model_outputs(
                key, slice(0, len(single)))).tolist() for key in single.extra_model_outputs}}


def test_league_pieces_are_what_rllibs_constructor_makes_of_their_steps(local_ray):
    r = runner("both")
    seen, sides, done = {}, set(), 0
    for _ in range(4):
        for piece in r.sample(num_timesteps=150):
            piece.validate()
            assert piece.env_t_started == seen.get(piece.id_, 0)  # continued across calls
            seen[piece.id_] = piece.env_t
            (agent,) = piece.agent_episodes
            sides.add(agent)
            done += piece.is_done
            assert view(piece) == view(rllib_episode(piece, agent))
    assert sides == {"red_sat", "blue_sat"} and done


def test_a_new_ray_session_in_the_same_process_still_finds_the_environments(local_ray):
    # Ray hands registered environments to one session only; the league runner builds
    # RLlib's multi-agent environment by name.
    ray.shutdown()
    ray.init(address="local", _node_ip_address="127.0.0.1", num_cpus=1, include_dashboard=False,
             log_to_driver=False)
    assert len(runner("both").sample(num_timesteps=16)) > 0
