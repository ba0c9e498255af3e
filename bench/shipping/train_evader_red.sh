#!/usr/bin/env bash
# Trains the shipped red against the evader: a curriculum over blue's budget, each stage
# starting from the previous one's weights (vyx train --init-from). Prints each stage's
# time; the folders are OUT/<scenario>. Usage: bench/shipping/train_evader_red.sh OUT [MINUTES...]
# (minutes per stage; default 10 10 10 15 15 for passive, evader-75, evader-90, evader-95,
# evader-97.5).
set -euo pipefail
out=${1:?usage: bench/shipping/train_evader_red.sh OUT [MINUTES...]}
shift
minutes=("${@:-}")
[ -n "${minutes[0]}" ] || minutes=(10 10 10 15 15)
stages=(passive evader-75 evader-90 evader-95 evader-97.5)
python=${PYTHON:-python}
previous=""
started=$(date +%s)
for k in "${!stages[@]}"; do
    [ "$k" -lt "${#minutes[@]}" ] || break
    stage=${stages[$k]}
    init=()
    [ -z "$previous" ] || init=(--init-from "$previous")
    "$python" -m vyx train --scenario "$stage" --minutes "${minutes[$k]}" --seed "$k" \
        --out "$out/$stage" --overwrite "${init[@]}" | tail -n 12
    previous=$out/$stage
    echo "== $stage done after $(( ($(date +%s) - started) / 60 )) min"
done
