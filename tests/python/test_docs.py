"""The documentation: _vyx_py's named signatures, VYXBatch's docstrings and the module
reference; every code block of every page runs as shown; every relative link leads
somewhere."""

import dataclasses
import os
import pathlib
import re
import runpy
import signal
import subprocess
import sys

import numpy as np
import pytest

import _vyx_py

ROOT = pathlib.Path(__file__).resolve().parents[2]
CLASSES = [_vyx_py.SatState, _vyx_py.VYXSettings, _vyx_py.VYXInterface, _vyx_py.VYXBatch]


def members(cls):
    return {name: value for name, value in vars(cls).items()
            if not name.startswith("_") or name == "__init__"}


def signatures(obj):
    if isinstance(obj, property):
        return [s for f in (obj.fget, obj.fset) if f is not None
                for s, *_ in f.__nb_signature__]
    return [s for s, *_ in obj.__nb_signature__]


@pytest.mark.parametrize("cls", CLASSES, ids=lambda c: c.__name__)
def test_every_parameter_has_a_name(cls):
    for name, member in members(cls).items():
        for signature in signatures(member):
            assert not re.search(r"\barg\d*:", signature), (name, signature)


@pytest.mark.parametrize("call", [
    lambda env: env.setInt(key="random_seed", value=7),
    lambda env: env.setFloat("timestep", value=5.0),
    lambda env: env.setBool(key="k", value=True),
    lambda env: env.setString(key="k", value="v"),
    lambda env: env.act(actions=np.zeros((2, 3))),
    lambda env: env.get_rewards(actions=np.zeros((2, 3))),
], ids=["setInt", "setFloat", "setBool", "setString", "act", "get_rewards"])
def test_named_positional_parameters_still_refuse_keywords(call):
    env = _vyx_py.VYXInterface()
    env.init()
    with pytest.raises(TypeError):
        call(env)


def docstring(member):
    """The text nanobind holds beside a member's signature (None when there is none)."""
    function = member.fget if isinstance(member, property) else member
    return function.__nb_signature__[0][1]


def test_value_classes_carry_no_docstrings_and_the_batch_does():
    for cls in CLASSES[:3]:
        assert cls.__doc__ is None
        for name, member in members(cls).items():
            assert docstring(member) is None, f"{cls.__name__}.{name}"
    assert _vyx_py.VYXBatch.__doc__
    for name, member in members(_vyx_py.VYXBatch).items():
        assert docstring(member), name


def test_module_reference_names_every_member():
    text = (ROOT / "docs" / "python-module.md").read_text()
    for cls in CLASSES:
        assert f"## `{cls.__name__}`" in text
        for name in members(cls):
            if name != "__init__":
                assert re.search(rf"`{name}\b", text), f"{cls.__name__}.{name}"
    for name in ("OBS_SIZE", "NUM_AGENTS", "AGENTS", "MU_EARTH", "DEFAULT_SEED", "CATALOGUE"):
        assert f"`{name}`" in text


# -- every code block of every page runs ------------------------------------------------
#
# ```python blocks run as doctests when they are >>> sessions, else as scripts; ```sh blocks
# run in bash, one command a line, with `python` the interpreter running these tests. A bare
# ``` block right after one shows what it prints, and must match (but for speeds). Each block runs in a new
# temporary folder (with the repository's examples/ and bench/ linked in), so what it
# writes (runs/red, red_ppo.zip, ...) is thrown away.

PAGES = sorted([ROOT / "README.md", ROOT / "CONTRIBUTING.md", ROOT / "CHANGELOG.md",
                *(ROOT / "docs").glob("*.md")])
FENCE = re.compile(r"^```([\w-]*)\n(.*?)^```\n", re.M | re.S)
TIMEOUT = 600  # s, for any one block; the training ones take a minute when shrunk

TINY_TRAINING = ("--iterations 1 --env-runners 0 --train-batch 256 --minibatch 128 "
                 "--epochs 1 --hidden 16")
# What the test changes in a block before running it, so that it finishes in seconds:
# (page, or "*" for any; pattern; replacement; why).
SUBSTITUTIONS = [
    ("*", r"^\./dev run$",
     "python -m vyx run --episodes 100 --seed 0 --plot build/run/trajectories.png",
     "./dev run is this command after its set-up, which the tests' environment has"),
    ("*", r"^(python -m vyx train\b(?! --address).*)$", rf"\1 {TINY_TRAINING}",
     "one iteration of a tiny PPO instead of 14 minutes"),
    ("docs/training.md", r"model\.learn\(300_000\)", "model.learn(2_000)",
     "2,000 env steps of PPO instead of 300,000"),
    ("docs/training.md", r"ray\.init\(\)",
     'ray.init(_node_ip_address="127.0.0.1", num_cpus=2, include_dashboard=False)',
     "Ray on loopback only"),
    ("docs/training.md", r"num_env_runners=2\)",
     "num_env_runners=0, num_envs_per_env_runner=2, train_batch_size=256, "
     "minibatch_size=128, num_epochs=1, hidden=(16,))",
     "a tiny PPO stepping its environments in the driver"),
    ("docs/training.md", r"range\(10\)", "range(1)", "one iteration instead of ten"),
]
# Commands that cannot run here: (pattern of the command, why). A block left with none to
# run is skipped.
NOT_RUN = [
    (r"^\./dev test\b", "builds and runs every test, this one among them"),
    (r"^ray (start|stop)\b", "starts Ray on the machines of a cluster (and ray stop ends every "
                             "Ray process of the user, not only the test's)"),
    (r"^python -m vyx train --address\b", "joins the cluster that the ray start lines build"),
]
# Modules a block needs, found by what it mentions; without them the block is skipped.
REQUIRES = [
    (r"gymnasium|gym\.make", ["gymnasium"]),
    (r"pettingzoo", ["pettingzoo"]),
    (r"--plot\b|render_mode", ["matplotlib"]),
    (r"stable_baselines3|vyx\.sb3", ["stable_baselines3", "torch"]),
    (r"\bray\b|vyx train|vyx\.rllib|--red runs/", ["ray.rllib", "torch"]),
]
# Output lines that report a speed, which varies from run to run.
SPEED = re.compile(r"steps per second|steps/s")


@dataclasses.dataclass
class Block:
    page: str  # relative to the repository
    line: int  # of the opening fence
    lang: str
    text: str
    output: str | None  # the bare block that follows, if any

    @property
    def id(self):
        return f"{self.page}:{self.line}"


def page_blocks(path):
    text = path.read_text()
    found = list(FENCE.finditer(text))
    blocks = []
    for i, m in enumerate(found):
        following = found[i + 1] if i + 1 < len(found) else None
        output = None
        if (following is not None and following.group(1) == ""
                and not text[m.end():following.start()].strip()):
            output = following.group(2)
        blocks.append(Block(str(path.relative_to(ROOT)), text.count("\n", 0, m.start()) + 1,
                            m.group(1), m.group(2), output))
    return blocks


ALL_BLOCKS = [b for page in PAGES for b in page_blocks(page)]


def source(block):
    """The block's text; of a shell block without its comments, so that what a substitution
    appends to a command is not commented out."""
    if block.lang == "sh":
        return re.sub(r"(^|\s+)#.*$", "", block.text, flags=re.M)
    return block.text


def substituted(block):
    text = source(block)
    for page, pattern, replacement, _ in SUBSTITUTIONS:
        if page in ("*", block.page):
            text = re.sub(pattern, replacement, text, flags=re.M)
    return text


def runnable_blocks():
    """The python and sh blocks; a block shown on two pages (commands alike, comments
    aside) runs once, under the id of its first."""
    blocks = {}
    for block in ALL_BLOCKS:
        if block.lang in ("python", "sh"):
            blocks.setdefault((block.lang, source(block)), block)
    return list(blocks.values())


RUNNABLE = runnable_blocks()


def sh_commands(text):
    """The block's commands to run, and why the others are left out."""
    commands, reasons = [], {}
    for command in filter(None, (line.strip() for line in text.splitlines())):
        reason = next((why for pattern, why in NOT_RUN if re.match(pattern, command)), None)
        if reason is None:
            commands.append(command)
        else:
            reasons[reason] = None
    return commands, list(reasons)


def run(args, cwd, env, input=None):
    """Runs a process in its own session, and ends the session (Ray's workers included) if it
    outlives TIMEOUT."""
    process = subprocess.Popen(args, cwd=cwd, env=env, stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               start_new_session=True)
    try:
        stdout, stderr = process.communicate(input, timeout=TIMEOUT)
    except subprocess.TimeoutExpired:
        os.killpg(process.pid, signal.SIGKILL)
        process.communicate()
        raise
    return process.returncode, stdout, stderr


RUN_SESSION = """
import doctest, sys
test = doctest.DocTestParser().get_doctest(sys.stdin.read(), {}, "session", "page", 0)
flags = doctest.NORMALIZE_WHITESPACE | doctest.ELLIPSIS
runner = doctest.DocTestRunner(optionflags=flags)
runner.run(test)
sys.exit(1 if runner.failures else 0)
"""


@pytest.fixture
def workdir(tmp_path):
    for folder in ("examples", "bench"):
        (tmp_path / folder).symlink_to(ROOT / folder)
    return tmp_path


@pytest.mark.parametrize("block", RUNNABLE, ids=lambda b: b.id)
def test_block_runs_as_shown(block, workdir):
    for pattern, modules in REQUIRES:
        if re.search(pattern, block.text):
            for module in modules:
                pytest.importorskip(module)
    text = substituted(block)
    # A Ray of its own for every block, never a cluster that another process started on
    # this machine with `ray start`, which ray.init() would otherwise join.
    env = {**os.environ, "MPLBACKEND": "Agg", "RAY_ADDRESS": "local"}
    # Each in a new interpreter: a block may not lean on state (print options, names) left
    # by an earlier one.
    if block.lang == "python" and text.lstrip().startswith(">>>"):
        status, out, err = run([sys.executable, "-c", RUN_SESSION], workdir, env=env,
                               input=text)
    elif block.lang == "python":
        (workdir / "snippet.py").write_text(text)
        status, out, err = run([sys.executable, "snippet.py"], workdir, env=env)
    else:
        commands, reasons = sh_commands(text)
        if not commands:
            pytest.skip("; ".join(reasons))
        script = 'set -e\npython() { "$VYX_PYTHON" "$@"; }\n' + "\n".join(commands) + "\n"
        (workdir / "snippet.sh").write_text(script)
        status, out, err = run(["bash", "snippet.sh"], workdir,
                               env={**env, "VYX_PYTHON": sys.executable})
    assert status == 0, out + err
    if block.output is not None:
        shown = [line for line in block.output.splitlines() if not SPEED.search(line)]
        printed = [line for line in out.splitlines() if not SPEED.search(line)]
        assert printed == shown


def test_every_block_says_how_it_runs():
    # A block marked otherwise (```py, ```bash, ```console) would silently never run; a
    # bare block shows output or text.
    for block in ALL_BLOCKS:
        assert block.lang in ("python", "sh", ""), f"{block.id}: ```{block.lang}"


def test_every_substitution_applies():
    # A substitution that matches nothing any more would let a block run its full budget.
    for page, pattern, _, why in SUBSTITUTIONS:
        assert any(re.search(pattern, source(b), re.M) for b in RUNNABLE
                   if page in ("*", b.page)), f"{page}: {pattern} ({why})"


def test_sb3_recipe_says_the_sizes_its_bench_measures():
    # bench/experiments/learn_sb3.py trains with the recipe's sizes by default and docs/results.md
    # reports what they achieve; a recipe changed alone would promise what nobody measured.
    bench_recipe = runpy.run_path(str(ROOT / "bench" / "experiments" / "learn_sb3.py"))["RECIPE"]
    recipe, = [b.text for b in ALL_BLOCKS if b.page == "docs/training.md" and "PPO(" in b.text]
    patterns = {"envs": r"VecMonitor\(PursuitVecEnv\((\d+)", "n_steps": r"n_steps=(\d+)",
                "batch_size": r"batch_size=(\d+)", "epochs": r"n_epochs=(\d+)",
                "steps": r"\.learn\(([\d_]+)\)", "torch_threads": r"set_num_threads\((\d+)\)"}
    said = {}
    for key, pattern in patterns.items():
        found = re.findall(pattern, recipe)
        assert len(found) == 1, f"{key}: {pattern} matches {found} in the recipe"
        said[key] = int(found[0])
    assert said == bench_recipe


# -- every relative link leads to a file of the repository, and an anchor to a heading ----

LINK = re.compile(r"!?\[[^\]]*\]\(([^)\s]+)\)")


def prose(path):
    """The page without its code blocks and code spans, where links and headings are."""
    text = FENCE.sub("", path.read_text())
    return re.sub(r"`[^`\n]*`", "", text)


def anchors(path):
    """GitHub's anchors of the page's headings: lower case, punctuation dropped, spaces to
    hyphens, a repeated one numbered."""
    seen = {}
    for heading in re.findall(r"^#{1,6}\s+(.*?)\s*$", FENCE.sub("", path.read_text()), re.M):
        slug = re.sub(r"[^\w\- ]", "", heading.lower()).replace(" ", "-")
        seen[slug] = seen.get(slug, -1) + 1
        yield slug if seen[slug] == 0 else f"{slug}-{seen[slug]}"


def repository_files():
    """Files that are, or would be, committed: tracked ones and new ones not ignored."""
    try:
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"],
                                cwd=ROOT, capture_output=True, text=True, timeout=60)
    except FileNotFoundError:  # no git
        listed = None
    if listed is None or listed.returncode != 0:  # not a git checkout: what is on disk
        return {str(p.relative_to(ROOT)) for p in ROOT.rglob("*") if p.is_file()}
    return set(listed.stdout.splitlines())


@pytest.mark.parametrize("page", PAGES, ids=lambda p: str(p.relative_to(ROOT)))
def test_relative_links_lead_somewhere(page):
    files = repository_files()
    broken = []
    for target in LINK.findall(prose(page)):
        if re.match(r"[a-z]+:", target):  # https:, mailto:
            continue
        path, _, anchor = target.partition("#")
        linked = (page.parent / path).resolve() if path else page
        name = os.path.relpath(linked, ROOT)
        if name.startswith("..") or not (name in files or any(f.startswith(name + "/")
                                                                 for f in files)):
            broken.append(f"{target}: no such file")
        elif anchor and linked.suffix == ".md" and anchor not in set(anchors(linked)):
            broken.append(f"{target}: no such heading")
    assert not broken, broken


@pytest.mark.parametrize("page", ["README.md", "docs/python-module.md"])
def test_the_docs_say_what_to_load_only_from_trusted_sources(page):
    """Pickles run code when loaded and a snapshot's checks find damage, not intent: a
    reader must meet that where loading them is explained."""
    paragraphs = [" ".join(p.split()).lower()
                  for p in (ROOT / page).read_text().split("\n\n")]
    warnings = [p for p in paragraphs if "trust" in p and "run" in p and "code" in p]
    for kind in ("pickle", "snapshot", "checkpoint"):
        assert any(kind in p for p in warnings), (page, kind)
