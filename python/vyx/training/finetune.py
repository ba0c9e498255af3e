"""Fine-tuning from trained weights (`vyx train --init-from`) without losing them.

Three pieces, each an option of `vyx train`:
- a value warm-up: for the first --value-warmup iterations only the value network learns,
  fitted to the returns of the starting policy, whose weights stay exactly as loaded (the
  policy's parameters are frozen, so its optimiser state and KL coefficient stay untouched);
- a small starting spread of the exploration noise (--init-spread, init_weights);
- a teacher: a frozen copy of the starting policy, and a loss toward it that fades. PPO's
  loss gains W_t * mean over the batch of sum_i (mu_i - mu_teacher_i)^2 / (2 sigma_i^2), the
  KL divergence from the current Gaussian to one of the same spread centred on the
  teacher's mean. sigma is detached: the term pulls the mean only, and never pays the policy
  to widen its noise. W_t is --teacher through the warm-up, then falls linearly to 0 over
  --teacher-fade iterations.

The schedule is a function of the iteration count, so a resumed run takes it up where it
stopped; the teacher is rebuilt from the source vyx.json records.
"""

from __future__ import annotations

import argparse
import copy
from collections.abc import Mapping
from typing import Any

import numpy as np
import torch
from ray.rllib.algorithms.ppo.torch.ppo_torch_learner import PPOTorchLearner
from ray.rllib.core.columns import Columns
from ray.rllib.core.models.base import ENCODER_OUT

from vyx.training.init_weights import source_states
from vyx.training.options import FINETUNE_LR, TEACHER, TEACHER_FADE, VALUE_WARMUP

# The learner_config_dict key of the fine-tuning schedule.
CONFIG_KEY = "vyx_finetune"
# The run options this module reads, which a resumed run takes back from vyx.json.
RUN_OPTIONS = ("init_from", "value_warmup", "init_spread", "teacher", "teacher_fade")
# A resumed run whose record predates an option trained without it.
_UNRECORDED = {"value_warmup": 0, "teacher": 0.0, "init_spread": 0.25,
               "teacher_fade": TEACHER_FADE}
# The parameters of vyx train's PPO module that make the policy (the rest: the value net).
_POLICY_PREFIXES = ("encoder.actor_encoder.", "pi.")
TEACHER_WEIGHT, TEACHER_LOSS, VALUE_WARMUP_KEY = "teacher_weight", "teacher_loss", "value_warmup"


def teacher_weight(iteration: int, *, warmup: int, weight: float, fade: int) -> float:
    """The teacher loss's weight in iteration `iteration` (counted from 0): `weight` through
    the warm-up and its first iteration after, falling linearly to 0 over `fade`."""
    after = iteration - warmup
    return weight if after <= 0 else weight * max(0.0, 1.0 - after / fade)


def teacher_kl(dist_inputs: Any, teacher_mean: Any) -> Any:
    """Per row: KL(N(mu, sigma) || N(mu_teacher, sigma)), sigma detached; dist_inputs holds
    a diagonal Gaussian's means then log standard deviations."""
    mean, log_std = dist_inputs.chunk(2, dim=-1)
    return ((mean - teacher_mean) ** 2 / (2.0 * torch.exp(2.0 * log_std.detach()))).sum(-1)


def _is_policy(name: str) -> bool:
    return name.startswith(_POLICY_PREFIXES)


class FineTuneLearner(PPOTorchLearner):
    """PPO's torch learner with a value warm-up and a fading teacher loss for the modules
    the run started from trained weights. The driver calls set_iteration before each
    iteration and set_teacher once the weights are loaded."""

    def build(self) -> None:
        super().build()
        schedule = self.config.learner_config_dict[CONFIG_KEY]
        self._modules = list(schedule["modules"])
        self._warmup = int(schedule["value_warmup"])
        self._weight = float(schedule["teacher"])
        self._fade = int(schedule["teacher_fade"])
        self._teachers: dict[str, torch.nn.Module] = {}
        self.set_iteration(0)

    def set_iteration(self, iteration: int) -> None:
        """Freezes the policies during the warm-up, and sets the teacher's weight."""
        self.frozen = iteration < self._warmup
        for module_id in self._modules:
            for name, param in self.module[module_id].unwrapped().named_parameters():
                if _is_policy(name):
                    param.requires_grad_(not self.frozen)
        self.weight = teacher_weight(iteration, warmup=self._warmup, weight=self._weight,
                                     fade=self._fade)

    def set_teacher(self, module_id: str, state: Mapping[str, Any]) -> None:
        """A frozen copy of the policy network of `state` (an RLModule state of the module
        `module_id`) to pull toward."""
        module = self.module[module_id].unwrapped()
        teacher = torch.nn.ModuleDict({"actor": copy.deepcopy(module.encoder.actor_encoder),
                                       "pi": copy.deepcopy(module.pi)})
        for prefix, part in (("encoder.actor_encoder.", teacher["actor"]),
                             ("pi.", teacher["pi"])):
            part.load_state_dict({key[len(prefix):]: torch.as_tensor(np.asarray(value))
                                  for key, value in state.items() if key.startswith(prefix)})
        teacher.requires_grad_(False)
        self._teachers[module_id] = teacher.eval()

    def teacher_mean(self, module_id: str, obs: Any) -> Any:
        teacher = self._teachers[module_id]
        with torch.no_grad():
            features = teacher["actor"]({Columns.OBS: obs})[ENCODER_OUT]
            return teacher["pi"](features).chunk(2, dim=-1)[0]

    def teacher_loss(self, module_id: str, batch: Mapping[str, Any],
                     fwd_out: Mapping[str, Any]) -> Any:
        """The mean over the batch's rows (those of its loss mask) of teacher_kl."""
        kl = teacher_kl(fwd_out[Columns.ACTION_DIST_INPUTS],
                        self.teacher_mean(module_id, batch[Columns.OBS]))
        if Columns.LOSS_MASK in batch:
            mask = batch[Columns.LOSS_MASK]
            return torch.sum(kl[mask]) / torch.sum(mask)
        return torch.mean(kl)

    def compute_loss_for_module(self, *, module_id: str, config: Any, batch: dict[str, Any],
                                fwd_out: dict[str, Any]) -> Any:
        loss = super().compute_loss_for_module(module_id=module_id, config=config,
                                               batch=batch, fwd_out=fwd_out)
        if module_id not in self._modules:
            return loss
        logged = {VALUE_WARMUP_KEY: float(self.frozen)}
        if module_id in self._teachers:
            logged[TEACHER_WEIGHT] = self.weight
            if self.weight > 0 and not self.frozen:
                term = self.teacher_loss(module_id, batch, fwd_out)
                loss = loss + self.weight * term
                logged[TEACHER_LOSS] = term.detach()
        self.metrics.log_dict(logged, key=module_id, window=1)
        return loss

    def _update_module_kl_coeff(self, *, module_id: str, config: Any, kl_loss: float) -> None:
        # A frozen policy does not move: its KL coefficient stays for the first update.
        if self.frozen and module_id in self._modules:
            return
        super()._update_module_kl_coeff(module_id=module_id, config=config, kl_loss=kl_loss)


def resolve(args: argparse.Namespace, recorded: Mapping[str, Any] | None) -> None:
    """Settles the fine-tuning options of `args`: a resumed run's from the options its
    vyx.json `recorded`; a new run's defaults (with --init-from) filled in, the fine-tuning
    learning rate among them. ValueError when one is given without --init-from."""
    if recorded is not None:
        for dest in RUN_OPTIONS:
            setattr(args, dest, recorded.get(dest, _UNRECORDED.get(dest)))
    if not args.init_from:
        given = [flag for flag, value in (("--value-warmup", args.value_warmup),
                                          ("--teacher", args.teacher)) if value is not None]
        if given:
            raise ValueError(f"{' and '.join(given)} fine-tune a run given --init-from")
        return
    if args.value_warmup is None:
        args.value_warmup = VALUE_WARMUP
    if args.teacher is None:
        args.teacher = TEACHER
    if args.lr is None and recorded is None:  # a resumed run learns at its recorded rate
        args.lr = FINETUNE_LR


def ppo_keywords(args: argparse.Namespace, started: list[str]) -> dict[str, Any]:
    """The ppo_config keywords of a fine-tune of the modules `started` (none without
    --init-from, or with the warm-up and the teacher both off)."""
    if not started or not (args.value_warmup or args.teacher):
        return {}
    return {"learner_class": FineTuneLearner,
            "learner_config": {CONFIG_KEY: {"modules": started,
                                            "value_warmup": args.value_warmup,
                                            "teacher": args.teacher,
                                            "teacher_fade": args.teacher_fade}}}


def continues(args: argparse.Namespace, iteration: int) -> bool:
    """Whether a run resumed before iteration `iteration` (counted from 0) still fine-tunes:
    its warm-up or its teacher goes on."""
    return bool(args.init_from) and (
        iteration < (args.value_warmup or 0)
        or (bool(args.teacher) and teacher_weight(iteration, warmup=args.value_warmup or 0,
                                                  weight=args.teacher,
                                                  fade=args.teacher_fade) > 0))


def _learner_is_ours(algo: Any) -> bool:
    return CONFIG_KEY in algo.config.learner_config_dict


def start(algo: Any, starts: dict[str, str], modules: dict[str, str],
          args: argparse.Namespace) -> None:
    """Gives the learner its teachers: the policies of the sources that started the run."""
    if not (_learner_is_ours(algo) and args.teacher):
        return
    states = source_states(algo, starts, modules, args.init_spread)

    def teach(learner: Any) -> None:
        for module_id, state in states.items():
            learner.set_teacher(module_id, state)

    algo.learner_group.foreach_learner(teach)


def before_iteration(algo: Any, iteration: int) -> None:
    """Sets the learner's schedule for iteration `iteration` (counted from 0 over the whole
    run, a resumed one's earlier iterations included)."""
    if _learner_is_ours(algo):
        algo.learner_group.foreach_learner(lambda learner: learner.set_iteration(iteration))


__all__ = ["CONFIG_KEY", "FineTuneLearner", "before_iteration", "continues",
           "ppo_keywords", "resolve", "start", "teacher_kl", "teacher_weight"]
