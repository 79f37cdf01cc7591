// The dump scramble key: one byte that every dump writer and reader of the project uses.
//
// It comes from the build setting ZARN_DUMP_SCRAMBLE_KEY (a compile definition on every
// target, default 0xA7), so the writer, the rule loaders that call brp_restore_dump, the
// mmap dump converter and the pack builder cannot drift apart.
#pragma once

#ifndef ZARN_DUMP_SCRAMBLE_KEY
#error "ZARN_DUMP_SCRAMBLE_KEY must be defined by the build"
#endif

static_assert(ZARN_DUMP_SCRAMBLE_KEY >= 0 && ZARN_DUMP_SCRAMBLE_KEY <= 0xFF, "the dump scramble key is one byte");

static const unsigned char brp_dump_scramble_key = ZARN_DUMP_SCRAMBLE_KEY;
