// Builder-made databases of several shapes load as a whole: the example pack's and small ones.
// They are also the fuzzer's seeds: with ZARN_PD_SEED_DIR set, this test writes them there
// (fuzz/rules/corpus/pd_database/ holds the committed copies).
#include "pd_fixture.h"

#include "pack.h"

#include "core/detect/transform.h"
#include "core/foundation/fixed_paths.h"

#include <stdlib.h>

#include <utility>
#include <vector>

using namespace pdl;

namespace {

TEST_F(LoaderTest, SeedShapesLoad)
{
    std::vector<std::pair<std::string, std::string>> seeds;
    {
        zt::TempDir out;
        packer::PackOptions o;
        o.outroot = out.path();
        o.only = {"pd"};
        packer::write_pack(YAML::LoadFile(std::string(ZARN_SOURCE_DIR) + "/examples/pack.yaml"), o);
        seeds.push_back({"example", zt::read_file(out.path() + ZARN_PATH_PD_DEFAULT)});
    }
    seeds.push_back({"full", build(full_model(true))});
    seeds.push_back({"no-confirm", build(full_model(false))});
    PdModel bare;
    bare.signature = -2;
    PdRecord r;
    r.name = "phpinfo";
    r.letter = 'p';
    r.flags = 1;
    bare.records = {r};
    seeds.push_back({"records-only", build(bare)});
    PdModel no_fopen = full_model(true);
    no_fopen.fopen.reset();
    no_fopen.rinit.reset();
    seeds.push_back({"no-fopen", build(no_fopen)});
    // Transformed scans: the table of the newer version.
    PdModel transformed = full_model(true);
    transformed.records[1].scans = {
        {PD_TSCAN_OVER_PARAM0, {ZARN_T_UTF8_TO_UNICODE, ZARN_T_URL_DECODE_UNI, ZARN_T_LOWERCASE}, 0},
        {PD_TSCAN_OVER_PARAMS, {ZARN_T_CMD_LINE}, 1}};
    transformed.rinit->scans = {{PD_TSCAN_OVER_SCRIPT, {ZARN_T_NORMALIZE_PATH_WIN}, 1}};
    seeds.push_back({"transformed", build(transformed)});
    // Host conditions: the optional table after the record list, beside transformed scans.
    PdModel hosts = transformed;
    hosts.records[1].host_conditions = {{PD_HOSTC_KIND_OFF_HOST_URL, 0, 20}, {PD_HOSTC_KIND_OFF_HOST_URL, 3, 21}};
    hosts.rinit->host_conditions = {{PD_HOSTC_KIND_OFF_HOST_URL, 1, 22}};
    hosts.records[1].candidates.push_back({52002, 0, -1, 0, std::string("off-host URL"), {20}});
    seeds.push_back({"host-conditions", build(hosts)});
    // Every database of more than one pattern stored in parts, as a database set.
    seeds.push_back({"db-sets", build_pd_database(full_model(true), nullptr, 0, 1)});
    // Scan gates: a database behind one, and (in parts of one pattern) sets of gated parts.
    PdModel gated = full_model(false);
    gated.scan_gates = true;
    seeds.push_back({"gates", build(gated)});
    seeds.push_back({"gates-in-sets", build_pd_database(gated, nullptr, 0, 1)});

    const char *dest = getenv("ZARN_PD_SEED_DIR");
    for (const auto &[name, bytes] : seeds) {
        SCOPED_TRACE(name);
        EXPECT_EQ(load_bytes(bytes), 1);
        EXPECT_NE(pd_database_map, nullptr);
        if (dest && *dest)
            zt::write_file(std::string(dest) + "/" + name, bytes);
    }
}

}  // namespace
