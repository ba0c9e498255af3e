"""Ray RLlib: the env creators, `vyx train` writing a checkpoint that `vyx run` plays, the
players of checkpoints and user policies, and training on a two-node cluster.

These check the pipelines, not learning: every training here is one tiny iteration. Ray
runs on loopback only and every test stops what it starts.
"""

import json
import os
import re
import shutil
import signal
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("ray.rllib")
pytest.importorskip("torch")

import ray  # noqa: E402

import vyx.rllib  # noqa: E402
from vyx.arguments import VALIDATION_SEED  # noqa: E402
from vyx.game import BLUE, RED, Game  # noqa: E402
from vyx.gymnasium_env import PursuitEnv  # noqa: E402
from vyx.players.load import CheckpointPolicy, PolicyError, load_policy  # noqa: E402
from vyx.vector_env import PursuitVectorEnv  # noqa: E402

TINY = ["--train-batch", "256", "--minibatch", "128", "--epochs", "1", "--hidden", "16"]
HELD_OUT = 20  # episodes of the held-out evaluation after a tiny training


def vyx_cmd(*args, env=None, timeout=600, cwd=None):
    return subprocess.run([sys.executable, "-m", "vyx", *args], capture_output=True,
                          text=True, timeout=timeout, env=env, cwd=cwd)


def tiny_config(learner, runners=0, **kwargs):
    return vyx.rllib.ppo_config(learner=learner, num_env_runners=runners,
                                num_envs_per_env_runner=2, train_batch_size=256,
                                minibatch_size=128, num_epochs=1, hidden=(16,), **kwargs)


@pytest.fixture(scope="module")
def checkpoint(tmp_path_factory):
    """A one-iteration `vyx train` of red against a passive blue, with its finished
    process. The env runner is a Ray actor, so that Ray logs what it logs about actors."""
    out = tmp_path_factory.mktemp("train") / "red"
    done = vyx_cmd("train", "--iterations", "1", "--env-runners", "1",
                   "--envs-per-runner", "2", "--seed", "3", "--out", str(out),
                   "--eval-episodes", str(HELD_OUT), *TINY)
    assert done.returncode == 0, done.stderr
    return out, done


@pytest.fixture
def local_ray():
    # "local": a Ray of the test's own, even where another cluster runs on this machine.
    ray.init(address="local", _node_ip_address="127.0.0.1", num_cpus=2, include_dashboard=False,
             log_to_driver=False)
    yield
    ray.shutdown()


@pytest.mark.parametrize("config, kind, low, high", [
    ({}, PursuitEnv, -1.0, 1.0),
    ({"num_envs": 3}, PursuitVectorEnv, -1.0, 1.0),
    ({"num_envs": 3, "blue": "evader", "action_units": "km/s"}, PursuitVectorEnv,
     -0.01, 0.01),
    ({"blue": "random", "settings": {"dv_max_per_step_red": 0.02}, "action_units": "km/s"},
     PursuitEnv, -0.02, 0.02),
], ids=["single", "vector", "vector-km/s", "settings"])
def test_the_red_creator_builds_the_native_env_with_its_options(config, kind, low, high):
    env = vyx.rllib.pursuit_env(config)
    assert type(env) is kind
    space = env.single_action_space if kind is PursuitVectorEnv else env.action_space
    assert np.allclose(space.low, low) and np.allclose(space.high, high)
    assert space.dtype == np.float32
    if kind is PursuitVectorEnv:
        assert env.num_envs == 3


@pytest.mark.parametrize("creator, config", [
    (vyx.rllib.pursuit_env, {"blu": "passive"}),
    (vyx.rllib.pursuit_multiagent_env, {"blue": "passive"}),
    (vyx.rllib.pursuit_blue_env, {"zero_sum": True}),
], ids=["red-typo", "multiagent-blue", "blue-zero-sum"])
def test_creators_refuse_keys_they_do_not_know(creator, config):
    with pytest.raises(ValueError, match="unknown env_config keys"):
        creator(config)


def test_the_blue_env_pays_blue_minus_reds_reward_against_the_scripted_red():
    env = vyx.rllib.pursuit_blue_env({"red": "pursuer"})
    twin = Game()  # the same episode played directly, red the same scripted pursuer
    from vyx.policies import make_policy
    red = make_policy("pursuer", twin, RED)
    obs, _ = env.reset(seed=11)
    twin.reset(seed=11)
    red.reset(seed=[11, RED])
    done, steps = False, 0
    while not done:
        _, reward, terminated, truncated, info = env.step(np.zeros(3, dtype=np.float32))
        _, twin_reward, _, _ = twin.act(None, red(twin.obs[RED]))
        assert reward == pytest.approx(-twin_reward)
        done, steps = terminated or truncated, steps + 1
    assert info["captured"] == twin.captured and steps > 1


def test_train_prints_a_line_per_iteration_and_writes_what_run_needs(checkpoint):
    out, done = checkpoint
    stdout = done.stdout
    assert "iter    1" in stdout and "capture" in stdout and "steps/s" in stdout
    assert str(out) in stdout.splitlines()[-1]  # ends with the checkpoint path
    info = json.loads((out / "vyx.json").read_text())
    assert info["learner"] == "red" and info["opponent"] == "passive"
    # A red learner's own game: red coasts on after its fuel-out and sees fuel and clock.
    assert info["env_options"] == {"action_units": "unit", "normalize_observations": True,
                                   "terminal_penalties": False, "fuel_out_ends": False,
                                   "observe_fuel_time": True, "shaping": False}
    progress = json.loads((out / "progress.json").read_text())
    assert [r["iteration"] for r in progress] == [1]
    assert progress[0]["env_steps"] >= 256


# What `vyx train` prints itself; anything else is Ray's (or RLlib's, torch's) own.
VYX_LINE = re.compile(r"vyx train: PPO, |iter +\d+  env steps |(iterations|env steps|wall time"
                      r"|env steps per second|time in sampling|time in learning|sampled capture "
                      r"rate|held-out capture rate|time in held-out eval|best held-out"
                      r"|checkpoint)"
                      r"  ")


def test_without_verbose_a_run_prints_only_its_own_lines(checkpoint):
    _, done = checkpoint
    assert done.stderr == ""
    assert [line for line in done.stdout.splitlines() if not VYX_LINE.match(line)] == []


def held_out_of_eval(out, red, blue):
    """What `vyx eval --json` gives for red against blue on HELD_OUT validation seeds, those
    that training's held-out evaluation plays."""
    done = vyx_cmd("eval", "--red", red, "--blue", blue, "--episodes", str(HELD_OUT), "--json",
                   "--seed", str(VALIDATION_SEED), cwd=out.parent)
    assert done.returncode == 0, done.stderr
    [cell] = json.loads(done.stdout)["cells"]
    assert json.loads(done.stdout)["seed"] == VALIDATION_SEED
    return cell


def assert_held_out_is_evals(out, stdout, red, blue, learner_return="mean_return"):
    """The evaluation after the last iteration is `vyx eval` of the saved checkpoint: the
    same captures, the same returns up to float rounding; printed on the iteration's line
    and in the summary."""
    [record] = json.loads((out / "progress.json").read_text())
    cell = held_out_of_eval(out, red, blue)
    assert record["eval_episodes"] == HELD_OUT
    assert record["eval_capture_rate"] * HELD_OUT == cell["captures"]
    assert record["eval_mean_return"] == pytest.approx(cell[learner_return], rel=1e-5,
                                                       abs=1e-6)
    assert 0 < record["eval_s"] < record["wall_s"]
    lines = stdout.splitlines()
    assert f"held-out {100 * record['eval_capture_rate']:5.1f} %" in lines[1]
    assert any(line.startswith("held-out capture rate") and f"of {HELD_OUT} episodes after "
               "iteration 1" in line for line in lines)


def test_the_held_out_evaluation_is_vyx_evals_of_the_checkpoint(checkpoint):
    out, done = checkpoint
    assert_held_out_is_evals(out, done.stdout, str(out), "passive")


def test_a_blue_learners_held_out_evaluation_is_vyx_evals_against_its_opponent(tmp_path):
    """Blue against the pursuer under a setting of its own: the evaluation plays the run's
    game and returns blue's return, minus red's."""
    out = tmp_path / "blue"
    done = vyx_cmd("train", "--learner", "blue", "--iterations", "1", "--env-runners", "0",
                   "--envs-per-runner", "2", "--eval-episodes", str(HELD_OUT), "--set",
                   "capture_distance=2", "--out", str(out), *TINY)
    assert done.returncode == 0, done.stderr
    assert_held_out_is_evals(out, done.stdout, "pursuer", str(out), "mean_return_blue")


def test_env_runners_run_torch_openmp_and_mkl_on_one_thread(monkeypatch):
    """Even where the driver's environment asks for more: Ray would hand it on."""
    import torch

    from vyx.training.ray import configured, init_options

    monkeypatch.setenv("OMP_NUM_THREADS", "2")
    monkeypatch.delenv("MKL_NUM_THREADS", raising=False)
    ray.init(_node_ip_address="127.0.0.1", num_cpus=2, include_dashboard=False,
             **init_options(verbose=False))
    try:
        algo = configured(tiny_config("red", runners=1), verbose=False, cluster=False).build_algo()
        try:
            seen = algo.env_runner_group.foreach_env_runner(
                lambda runner: (torch.get_num_threads(), os.environ.get("OMP_NUM_THREADS"),
                                os.environ.get("MKL_NUM_THREADS")),
                local_env_runner=False)
        finally:
            algo.stop()
    finally:
        ray.shutdown()
    assert seen == [(1, "1", "1")]


@pytest.mark.parametrize("relative", [False, True], ids=["absolute", "relative"])
def test_run_plays_the_checkpoint_on_held_out_seeds(checkpoint, relative):
    out, _ = checkpoint
    path = out.name if relative else str(out)
    done = subprocess.run([sys.executable, "-m", "vyx", "run", "--red", path, "--seed",
                           "100000", "--episodes", "3", "--json"], capture_output=True,
                          text=True, timeout=600, cwd=out.parent)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["red"] == path and summary["episodes"] == 3
    assert [e["seed"] for e in summary["per_episode"]] == [100000, 100001, 100002]


@pytest.mark.parametrize("stop, status, says", [
    (lambda pid: os.killpg(pid, signal.SIGINT), 130, "interrupted"),
    (lambda pid: os.kill(pid, signal.SIGTERM), 143, "stopped by SIGTERM"),
], ids=["ctrl-c", "sigterm"])
def test_a_stop_ends_training_with_the_last_checkpoint_saved(tmp_path, stop, status, says):
    """Ctrl-C goes to the whole process group, as a terminal sends it; SIGTERM to the
    training process alone, as `kill` or a job scheduler sends it."""
    out = tmp_path / "interrupted"
    train = subprocess.Popen(
        [sys.executable, "-m", "vyx", "train", "--iterations", "1000", "--env-runners", "1",
         "--envs-per-runner", "2", "--out", str(out), *TINY],
        stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, start_new_session=True)
    try:
        for line in train.stdout:
            if line.startswith("iter    2"):
                stop(train.pid)
                break
        stdout, stderr = train.communicate(timeout=300)
    finally:
        if train.poll() is None:
            os.killpg(train.pid, signal.SIGKILL)
    assert train.returncode == status, stderr
    assert f"vyx train: {says}; saving the last checkpoint" in stderr
    assert "Traceback" not in stderr
    assert "(interrupted)" in stdout and str(out) in stdout
    progress = json.loads((out / "progress.json").read_text())
    assert 2 <= len(progress) < 1000
    assert json.loads((out / "vyx.json").read_text())["iterations"] == len(progress)
    done = vyx_cmd("run", "--red", str(out), "--episodes", "1")
    assert done.returncode == 0, done.stderr


def test_without_an_address_training_starts_its_own_ray(tmp_path):
    """RAY_ADDRESS (like a cluster that `ray start` made, which ray.init() would join) names
    a cluster; without --address the run is private all the same."""
    out = tmp_path / "own"
    done = vyx_cmd("train", "--iterations", "1", "--env-runners", "0", "--envs-per-runner",
                   "2", "--out", str(out), *TINY,
                   env={**os.environ, "RAY_ADDRESS": "127.0.0.1:1"}, timeout=300)
    assert done.returncode == 0, done.stderr
    assert json.loads((out / "vyx.json").read_text())["iterations"] == 1


def test_train_joins_the_cluster_at_address(tmp_path, monkeypatch):
    """The check of --address lets a cluster that answers through."""
    from ray._private import ray_constants
    from ray.cluster_utils import Cluster

    # Loopback stays loopback (see test_env_runners_on_two_nodes_both_step_environments),
    # here and in the training process.
    monkeypatch.setattr(ray_constants, "ENABLE_RAY_CLUSTER", False)
    cluster = Cluster(initialize_head=True, connect=False,
                      head_node_args={"node_ip_address": "127.0.0.1", "num_cpus": 1,
                                      "include_dashboard": False})
    try:
        out = tmp_path / "joined"
        done = vyx_cmd("train", "--address", cluster.address, "--iterations", "1",
                       "--env-runners", "0", "--envs-per-runner", "2", "--out", str(out), *TINY,
                       env={**os.environ, ray_constants.ENABLE_RAY_CLUSTERS_ENV_VAR: "0"},
                       timeout=300)
        assert done.returncode == 0, done.stderr
        assert json.loads((out / "vyx.json").read_text())["iterations"] == 1
    finally:
        cluster.shutdown()


def test_a_checkpoint_plays_the_settings_it_was_trained_with(checkpoint, tmp_path):
    """Recorded settings apply (random_seed aside: it seeded the training), --set overrides
    them, and the header names them with their source."""
    out = tmp_path / "trained"
    shutil.copytree(checkpoint[0], out)
    info = json.loads((out / "vyx.json").read_text())
    info["settings"] = {"capture_distance": "4", "random_seed": "9"}
    (out / "vyx.json").write_text(json.dumps(info))
    done = vyx_cmd("run", "--red", str(out), "--episodes", "2", "--seed", "3")
    assert done.returncode == 0, done.stderr
    assert done.stdout.splitlines()[:2] == [
        f"red {out} vs blue passive: 2 episodes, seeds 3 to 4",
        f"settings: capture_distance=4 (recorded in {out}), fuel_out_ends=False (recorded in "
        f"{out}), observe_fuel_time=True (recorded in {out})"]
    summary = json.loads(vyx_cmd("run", "--red", str(out), "--episodes", "2", "--seed", "3",
                                 "--json").stdout)
    assert summary["settings"] == {"capture_distance": 4.0}
    assert [e["seed"] for e in summary["per_episode"]] == [3, 4]
    done = vyx_cmd("run", "--red", str(out), "--episodes", "2", "--set", "capture_distance=2",
                   "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["settings"] == {"capture_distance": 2.0}


def test_a_checkpoint_whose_module_cannot_be_loaded_is_named_in_one_line(checkpoint, tmp_path):
    out = tmp_path / "damaged"
    shutil.copytree(checkpoint[0], out)
    module = out / "learner_group" / "learner" / "rl_module" / "default_policy"
    (module / "class_and_ctor_args.pkl").write_bytes(b"not a pickle")
    done = vyx_cmd("run", "--red", str(out), "--episodes", "1")
    assert done.returncode == 2
    assert done.stderr.count("\n") == 1
    assert done.stderr.startswith(f"vyx run: error: cannot load module 'default_policy' of {out}")


def test_the_checkpoint_sees_what_it_trained_on_and_acts_in_km_s(checkpoint):
    """Played on raw rows, the checkpoint does what its module does inside the training
    environment (normalised float32 observations, actions in units of the cap)."""
    out, _ = checkpoint
    game = Game()
    player = CheckpointPolicy(out, game, RED)
    env = PursuitEnv()
    obs, _ = env.reset(seed=5)
    game.reset(seed=5)
    import torch
    for _ in range(5):
        with torch.no_grad():
            mean = player.module.forward_inference(
                {"obs": torch.from_numpy(obs[None])})["action_dist_inputs"][0, :3].numpy()
        unit = np.clip(mean, -1, 1)
        assert np.allclose(player(game.obs[RED]), unit * game.dv_max[RED], rtol=1e-5,
                           atol=1e-9)
        obs, *_ = env.step(unit)
        game.act(None, unit * game.dv_max[RED])


def test_a_self_play_checkpoint_plays_both_sides(checkpoint, tmp_path):
    """Trained over a copy of the red checkpoint with --overwrite: the new checkpoint
    replaces the old one whole, leaving none of its modules."""
    out = tmp_path / "selfplay"
    shutil.copytree(checkpoint[0], out)
    modules = out / "learner_group" / "learner" / "rl_module"
    assert (modules / "default_policy").is_dir()
    done = vyx_cmd("train", "--learner", "both", "--zero-sum", "--iterations", "1",
                   "--env-runners", "0", "--envs-per-runner", "2", "--out", str(out),
                   "--overwrite", "--eval-episodes", str(HELD_OUT), *TINY)
    assert done.returncode == 0, done.stderr
    info = json.loads((out / "vyx.json").read_text())
    assert info["modules"] == {"red": "red_sat", "blue": "blue_sat"} and info["zero_sum"]
    assert_held_out_is_evals(out, done.stdout, str(out), str(out))
    assert not (modules / "default_policy").exists()
    assert sorted(p.name for p in tmp_path.iterdir()) == ["selfplay"]  # nothing left beside
    done = vyx_cmd("run", "--red", str(out), "--blue", str(out), "--episodes", "2", "--json")
    assert done.returncode == 0, done.stderr
    assert json.loads(done.stdout)["blue"] == str(out)


def test_a_checkpoint_plays_only_the_side_it_trained(checkpoint):
    out, _ = checkpoint
    with pytest.raises(PolicyError, match="trained red, not blue"):
        load_policy(str(out), Game(), BLUE)
    done = vyx_cmd("run", "--blue", str(out), "--episodes", "1")
    assert done.returncode == 2 and "trained red, not blue" in done.stderr


USER_POLICIES = '''
import numpy as np

def coast(obs):
    return np.zeros(3)

def make_coast():
    return coast

class Closer:
    def __init__(self, limits):
        self.cap = limits.dv_max
    def __call__(self, obs):
        rho = np.asarray(obs[6:9])
        return self.cap * rho / max(np.linalg.norm(rho), 1e-9)
'''


@pytest.mark.parametrize("target, captures", [
    ("mypolicies:coast", False),
    ("mypolicies:make_coast", False),
    ("mypolicies:Closer", True),
], ids=["function", "factory", "class-with-limits"])
def test_run_plays_a_users_module_callable(tmp_path, target, captures):
    (tmp_path / "mypolicies.py").write_text(USER_POLICIES)
    env = {**os.environ, "PYTHONPATH": str(tmp_path)}
    done = vyx_cmd("run", "--red", target, "--episodes", "4", "--seed", "7", "--json",
                   "--set", "capture_distance=20", env=env)
    assert done.returncode == 0, done.stderr
    summary = json.loads(done.stdout)
    assert summary["red"] == target
    assert (summary["captures"] > 0) == captures


@pytest.mark.parametrize("args, says", [
    (["run", "--red", "no_such_module_xyz:policy"], "cannot import 'no_such_module_xyz'"),
    (["run", "--red", "json:no_such_name"], "'json' has no 'no_such_name'"),
    (["run", "--red", "sniper"], "invalid choice: 'sniper'"),
    (["train", "--learner", "both", "--opponent", "evader"], "takes no --opponent"),
    (["train", "--zero-sum"], "--zero-sum is for self-play"),
    (["train", "--set", "no_such_key=1"], "unknown settings key 'no_such_key'"),
    (["train", "--minutes", "0"], "expected a positive number of minutes"),
], ids=["no-module", "no-attribute", "not-a-policy", "selfplay-opponent", "zero-sum-alone",
        "bad-setting", "no-minutes"])
def test_mistakes_are_named_before_anything_runs(tmp_path, args, says):
    done = vyx_cmd(*args, "--out" if args[0] == "train" else "--episodes",
                   str(tmp_path / "x") if args[0] == "train" else "1")
    assert done.returncode == 2
    assert says in done.stderr
    assert not (tmp_path / "x").exists()


@pytest.mark.parametrize("learner, modules", [
    ("both", {"red_sat", "blue_sat"}),
    ("blue", {"default_policy"}),
], ids=["self-play", "blue-against-pursuer"])
def test_the_multiagent_and_blue_envs_train_an_iteration(local_ray, learner, modules):
    config = tiny_config(learner, runners=1, zero_sum=True,
                         opponent="pursuer" if learner == "blue" else "passive")
    algo = config.build_algo()
    try:
        result = algo.train()
    finally:
        algo.stop()
    assert modules <= set(result["learners"])
    runners = result["env_runners"]
    assert runners[vyx.rllib.EPISODES] >= 1
    assert 0 <= runners[vyx.rllib.CAPTURES] <= runners[vyx.rllib.EPISODES]


def test_env_runners_on_two_nodes_both_step_environments(two_node_cluster):
    # One CPU per node and per env runner: one runner on each node.
    algo = tiny_config("red", runners=2).build_algo()
    try:
        result = algo.train()
    finally:
        algo.stop()
    by_node = result["env_runners"][vyx.rllib.NODE_STEPS]
    assert set(by_node) == two_node_cluster
    assert all(steps > 0 for steps in by_node.values())


def module_state(folder, module="default_policy"):
    from ray.rllib.core.rl_module.rl_module import RLModule

    path = folder.resolve() / "learner_group" / "learner" / "rl_module" / module
    return {k: np.asarray(v) for k, v in RLModule.from_checkpoint(str(path)).get_state().items()}


def test_init_from_continues_from_the_given_weights(checkpoint, tmp_path):
    """With a learning rate of 0 the update changes nothing, so what --init-from loaded is
    what the new checkpoint holds: the whole module from a checkpoint, the policy network
    from an exported file. The scenario is recorded."""
    source, _ = checkpoint
    exported = tmp_path / "red.npz"
    assert vyx_cmd("export", str(source), str(exported)).returncode == 0
    before = module_state(source)
    for init, out in ((source, tmp_path / "from-ckpt"), (exported, tmp_path / "from-npz")):
        done = vyx_cmd("train", "--iterations", "1", "--env-runners", "0",
                       "--envs-per-runner", "2", "--scenario", "evader-95", "--lr", "0",
                       "--init-from", str(init), "--out", str(out),
                       *[a for a in TINY if a not in ("--hidden", "16")])
        assert done.returncode == 0, done.stderr
        info = json.loads((out / "vyx.json").read_text())
        assert (info["scenario"], info["init_from"], info["hidden"]) == ("evader-95", str(init),
                                                                          [16])
        after = module_state(out)
        actor = [k for k in before if k.startswith("encoder.actor_encoder") or k.startswith("pi.")]
        for key in actor if init == exported else before:
            if init == exported and key.startswith("pi.net.mlp.0"):
                assert np.array_equal(after[key][:3], before[key][:3]), key  # the means
            else:
                assert np.array_equal(after[key], before[key]), key
    refused = vyx_cmd("train", "--learner", "blue", "--init-from", str(source), "--iterations", "1")
    assert refused.returncode == 2 and "trained red, not blue" in refused.stderr
