// Module attributes read from the engine's own definitions, so that Python code never keeps
// a copy that could drift: sizes, agent names, mu and the settings catalogue.

#include <nanobind/nanobind.h>

#include "bindings.hpp"
#include "vyx/astro.hpp"
#include "vyx/batch.hpp"
#include "vyx/catalogue.hpp"
#include "vyx/sat_state.hpp"
#include "vyx/settings.hpp"

namespace nb = nanobind;

namespace vyx::python {
namespace {

nb::tuple readers(unsigned read_by) {
    nb::list names;
    for (SettingReader r :
         {read_at_construction, read_every_reset, read_by_rewards, read_by_options}) {
        if (read_by & r) names.append(settingReaderName(r));
    }
    return nb::tuple(names);
}

// One dict per key in registration order. Defaults are read back from a new store, so a
// real default is the float32 its stored text parses to, widened to a Python float.
nb::tuple catalogue() {
    const VYXSettings store;
    nb::list rows;
    for (const SettingInfo& info : settingsCatalogue()) {
        const bool is_int = info.type == SettingType::Int;
        nb::dict row;
        row["key"] = info.key;
        row["type"] = is_int ? "int" : "float";
        row["default"] = is_int ? nb::object(nb::int_(store.getInt(info.key)))
                                : nb::object(nb::float_(store.getFloat(info.key)));
        row["unit"] = info.unit;
        row["meaning"] = info.meaning;
        row["read_by"] = readers(info.read_by);
        rows.append(row);
    }
    return nb::tuple(rows);
}

}  // namespace

void bind_constants(nb::module_& m) {
    m.attr("OBS_SIZE") = DuelsphereBatch::obs_size;
    m.attr("NUM_AGENTS") = num_agents;
    m.attr("AGENTS") = nb::make_tuple(agent_keys[0], agent_keys[1]);
    m.attr("MU_EARTH") = mu;
    m.attr("DEFAULT_SEED") = VYXSettings().getInt("random_seed");
    m.attr("CATALOGUE") = catalogue();
}

}  // namespace vyx::python
