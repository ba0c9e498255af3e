"""vyx train's option table: the parser, the --resume checks and the command vyx export
writes all come from it, and the seeds training validates on never meet the test seeds."""

import argparse
import shlex

import pytest

from vyx import arguments
from vyx.training import options as train_options


def parse(*words):
    parser = argparse.ArgumentParser()
    train_options.add_options(parser)
    return parser.parse_args(list(words))


def test_every_row_is_a_flag_of_the_parser_with_its_default():
    args = parse()
    for option in train_options.OPTIONS:
        assert getattr(args, option.dest) == option.default, option.flag


@pytest.mark.parametrize("words", [
    [],
    ["--learner", "blue", "--opponent", "evader", "--seed", "7"],
    ["--scenario", "evader-95", "--fuel-out-continues", "--observe-fuel-time",
     "--raw-observations", "--action-units", "km/s", "--terminal-penalties"],
    ["--set", "dv_init_blue=0.18", "--set", "capture_distance=2", "--hidden", "32", "16",
     "--lr", "0.0001", "--train-batch", "4096", "--entropy", "0.01"],
    ["--learner", "both", "--self-play", "latest", "--league-red", "pursuer"],
])
def test_the_recorded_command_parses_back_to_the_same_run(words):
    """What vyx.json records of a command line, turned back into one, is the same run."""
    recorded = train_options.run_options(parse(*words))
    command = train_options.train_command(recorded, iterations=3)
    assert command[:4] == ["python", "-m", "vyx", "train"]
    again = parse(*shlex.split(shlex.join(command[4:])))
    assert train_options.run_options(again) == recorded
    assert again.iterations == 3


@pytest.mark.parametrize("words, refused", [
    (["--minutes", "2", "--env-runners", "1", "--eval-every", "3", "--out", "x"], []),
    (["--lr", "0.001", "--seed", "3"], ["--lr", "--seed"]),
    (["--fuel-out-continues", "--set", "a=1", "--init-from", "pretrained:red-evader"],
     ["--fuel-out-continues", "--init-from", "--set"]),
])
def test_resume_refuses_exactly_the_flags_that_belong_to_the_run(words, refused):
    assert train_options.refused_on_resume(parse(*words)) == refused


def test_a_resumed_run_takes_its_hyperparameters_back_from_its_record():
    args = parse()
    train_options.restore_hyperparameters(args, {
        "hyperparameters": {"lr": 1e-4, "train_batch_size_per_learner": 4096,
                            "minibatch_size": 1024, "num_epochs": 3, "entropy_coeff": 0.0,
                            "gamma": 0.99},
        "hidden": [32, 32]})
    assert train_options.hyperparameters(args) == {
        "lr": 1e-4, "train_batch_size": 4096, "minibatch_size": 1024, "num_epochs": 3,
        "entropy_coeff": 0.0, "hidden": (32, 32)}


def test_validation_and_test_seeds_never_overlap():
    """Training's held-out episodes, at their most, stay above every test seed `vyx eval`
    plays by default and within the engine's seeds."""
    assert arguments.EVAL_SEED < arguments.VALIDATION_SEED
    last = arguments.VALIDATION_SEED + arguments.VALIDATION_EPISODES_MAX - 1
    assert last <= arguments.SEED_MAX
    assert parse("--eval-episodes", str(arguments.VALIDATION_EPISODES_MAX)).eval_episodes
    with pytest.raises(SystemExit):
        parse("--eval-episodes", str(arguments.VALIDATION_EPISODES_MAX + 1))
