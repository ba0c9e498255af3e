"""Fine-tuning from trained weights: the value warm-up leaves the policy exactly as loaded,
the teacher loss is zero at the teacher and fades on schedule, and a resumed fine-tune takes
its schedule and teacher back. Every training here is a few tiny iterations; Ray runs on
loopback and each test stops what it starts."""

import argparse
import json
import subprocess
import sys

import numpy as np
import pytest

pytest.importorskip("ray.rllib")
torch = pytest.importorskip("torch")

import ray  # noqa: E402
from ray.rllib.core.columns import Columns  # noqa: E402

from vyx.training import finetune  # noqa: E402
from vyx.training import options as train_options  # noqa: E402
from vyx.training.config import ppo_config  # noqa: E402
from vyx.training.init_weights import init_sources, init_weights  # noqa: E402

SOURCE = "pretrained:red-evader"
TINY = ["--train-batch", "512", "--minibatch", "256", "--epochs", "1",
        "--envs-per-runner", "32"]
MODULE = "default_policy"


@pytest.mark.parametrize("iteration, warmup, weight, fade, expected", [
    (0, 5, 1.0, 100, 1.0),     # the warm-up: the weight as given (the policy is frozen)
    (4, 5, 1.0, 100, 1.0),
    (5, 5, 1.0, 100, 1.0),     # the first policy update: the whole weight
    (30, 5, 1.0, 100, 0.75),   # a quarter of the way down
    (55, 5, 2.0, 100, 1.0),
    (105, 5, 1.0, 100, 0.0),   # faded
    (500, 5, 1.0, 100, 0.0),
    (1, 0, 0.5, 4, 0.375),     # no warm-up: fading from the first iteration
    (2, 0, 0.0, 4, 0.0),       # no teacher
])
def test_the_teacher_weight_falls_linearly_to_zero_after_the_warm_up(iteration, warmup,
                                                                      weight, fade, expected):
    got = finetune.teacher_weight(iteration, warmup=warmup, weight=weight, fade=fade)
    assert got == pytest.approx(expected, abs=1e-12)


def test_the_teacher_kl_is_the_gaussians_kl_with_a_detached_spread():
    mean = torch.tensor([[0.1, -0.2, 0.3]], requires_grad=True)
    log_std = torch.log(torch.tensor([[0.5, 0.25, 2.0]])).requires_grad_(True)
    teacher = torch.tensor([[0.0, 0.0, 0.5]])
    kl = finetune.teacher_kl(torch.cat([mean, log_std], dim=-1), teacher)
    expected = torch.distributions.kl_divergence(
        torch.distributions.Normal(mean, log_std.exp()),
        torch.distributions.Normal(teacher, log_std.exp())).sum(-1)
    assert torch.allclose(kl, expected)
    kl.sum().backward()
    assert log_std.grad is None or not log_std.grad.any()
    assert mean.grad.abs().sum() > 0


@pytest.fixture(scope="module")
def local_ray():
    ray.init(address="local", _node_ip_address="127.0.0.1", num_cpus=2, include_dashboard=False,
             log_to_driver=False)
    yield
    ray.shutdown()


def policy_and_value(learner):
    """The learner module's parameters, split into the policy's and the value network's."""
    params = {name: p.detach().clone()
              for name, p in learner.module[MODULE].unwrapped().named_parameters()}
    policy = {k: v for k, v in params.items() if k.startswith(("encoder.actor_encoder.", "pi."))}
    return policy, {k: v for k, v in params.items() if k not in policy}


def teacher_loss(learner, obs):
    batch = {Columns.OBS: obs}
    with torch.no_grad():
        return float(learner.teacher_loss(MODULE, batch,
                                          learner.module[MODULE].forward_train(batch)))


def test_the_warm_up_trains_only_the_value_net_and_the_teacher_then_pulls(local_ray):
    """Through the warm-up the policy stays bit for bit as loaded while the value network
    learns; the teacher loss is exactly zero while the policy is the teacher's and grows once
    the policy moves; each iteration's teacher weight is the schedule's."""
    warmup, fade, weight = 2, 2, 0.5
    args = argparse.Namespace(value_warmup=warmup, teacher=weight, teacher_fade=fade,
                              init_spread=0.05)
    hidden, starts = init_sources([SOURCE], ["red"])
    config = ppo_config(scenario="evader-95", num_env_runners=0, num_envs_per_env_runner=32,
                        hidden=hidden, train_batch_size=512, minibatch_size=256, num_epochs=1,
                        **finetune.ppo_keywords(args, [MODULE]))
    algo = config.build_algo()
    try:
        modules = {"red": MODULE}
        init_weights(algo, starts, modules, args.init_spread)
        finetune.start(algo, starts, modules, args)
        learner = algo.learner_group._learner
        shape = learner.module[MODULE].observation_space.shape
        obs = torch.as_tensor(np.random.default_rng(0).normal(size=(64, *shape)),
                              dtype=torch.float32)
        loaded_policy, loaded_value = policy_and_value(learner)
        assert torch.allclose(loaded_policy["pi.net.mlp.0.bias"][3:],
                              torch.log(torch.tensor(0.05)))
        assert teacher_loss(learner, obs) == 0.0
        weights = []
        for iteration in range(warmup + 2):
            finetune.before_iteration(algo, iteration)
            result = algo.train()
            weights.append(result["learners"][MODULE][finetune.TEACHER_WEIGHT])
            if iteration == warmup - 1:
                policy, value = policy_and_value(learner)
                for key in loaded_policy:
                    assert torch.equal(policy[key], loaded_policy[key]), key
                assert any(not torch.equal(value[k], loaded_value[k]) for k in value)
                assert teacher_loss(learner, obs) == 0.0
        policy, _ = policy_and_value(learner)
        assert any(not torch.equal(policy[k], loaded_policy[k]) for k in policy)
        assert teacher_loss(learner, obs) > 0.0
        assert weights == [finetune.teacher_weight(i, warmup=warmup, weight=weight, fade=fade)
                           for i in range(warmup + 2)]
    finally:
        algo.stop()


def vyx_cmd(*args):
    return subprocess.run([sys.executable, "-m", "vyx", *args], capture_output=True, text=True,
                          timeout=600)


def test_a_fine_tune_records_its_schedule_and_resumes_where_it_stopped(tmp_path):
    """vyx.json records the fine-tune's options and learning rate; a resumed run goes on
    with the teacher (its loss logged) at the weight of the iteration it continues from."""
    out = tmp_path / "ft"
    done = vyx_cmd("train", "--scenario", "evader-95", "--init-from", SOURCE, "--iterations",
                   "1", "--value-warmup", "0", "--teacher-fade", "4", "--eval-every", "0",
                   "--out", str(out), *TINY)
    assert done.returncode == 0, done.stderr
    info = json.loads((out / "vyx.json").read_text())
    assert {k: info["options"][k] for k in finetune.RUN_OPTIONS} == {
        "init_from": [SOURCE], "value_warmup": 0, "init_spread": 0.02, "teacher": 1.0,
        "teacher_fade": 4}
    assert info["hyperparameters"]["lr"] == 2e-5
    resumed = vyx_cmd("train", "--resume", str(out), "--iterations", "1", "--eval-every", "0")
    assert resumed.returncode == 0, resumed.stderr
    again = json.loads((out / "vyx.json").read_text())
    assert (again["options"], again["hyperparameters"]) == (info["options"],
                                                            info["hyperparameters"])
    records = json.loads((out / "progress.json").read_text())
    learner = [record["learner"]["red"] for record in records]
    assert [stats["teacher_weight"] for stats in learner] == [1.0, 0.75]
    assert all(stats["teacher_loss"] is not None for stats in learner)


def parse(*words):
    parser = argparse.ArgumentParser()
    train_options.add_options(parser)
    return parser.parse_args(list(words))


@pytest.mark.parametrize("words, recorded, expected", [
    (["--init-from", SOURCE], None, (5, 0.02, 1.0, 300, 2e-5)),
    (["--init-from", SOURCE, "--value-warmup", "0", "--teacher", "0", "--init-spread", "0.25",
      "--teacher-fade", "7", "--lr", "1e-3"], None, (0, 0.25, 0.0, 7, 1e-3)),
    # A resumed run's learning rate is its record's, set before.
    (["--lr", "3e-4"], {"init_from": [SOURCE], "value_warmup": 2, "init_spread": 0.1,
                        "teacher": 0.5, "teacher_fade": 9}, (2, 0.1, 0.5, 9, 3e-4)),
    ([], {"init_from": None, "value_warmup": None, "init_spread": 0.02, "teacher": None,
          "teacher_fade": 300}, (None, 0.02, None, 300, None)),
    (["--lr", "3e-4"], {"init_from": [SOURCE]}, (0, 0.25, 0.0, 300, 3e-4)),
], ids=["defaults", "given", "resumed", "resumed-without", "resumed-older"])
def test_the_options_settle_to_the_defaults_or_the_resumed_runs(words, recorded, expected):
    """A new fine-tune fills in the defaults (its learning rate among them); a resumed run
    takes what it recorded (one recorded before these options, none of them); a run without
    --init-from keeps PPO's learning rate."""
    args = parse(*words)
    finetune.resolve(args, recorded)
    assert (args.value_warmup, args.init_spread, args.teacher, args.teacher_fade,
            args.lr) == expected


@pytest.mark.parametrize("words", [["--teacher", "0.5"], ["--value-warmup", "3"]])
def test_fine_tuning_options_without_init_from_are_refused(words):
    with pytest.raises(ValueError, match="--init-from"):
        finetune.resolve(parse(*words), None)
