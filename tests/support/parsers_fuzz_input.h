// Feeds arbitrary bytes to one of the file and text parsers: the first byte
// chooses the parser (a digit names it by its value, any other byte by its
// value modulo kParserCount), the rest is that parser's input. Shared by the
// fuzz target and the corpus test.
#pragma once

#include <cstddef>
#include <cstdint>

enum ParserInput {
    kParseTokenFile = 0,  // status/event file records and their quoted tokens
    kParseConfFile,       // tav.conf, logical lines and the word scanners
    kParseHostsFile,      // host-name ranges and the cluster hosts file readers
    kParseSecOptions,     // security option strings and SERVER_AUTH values, one a line
    kParseSockaddr,       // address texts and preferred-network masks, one a line
    kParseMbString,       // escape converters and multi-byte searches, one text a line
    kParseBaseScanners,   // base line readers, word and value scanners, base64
    kParseBaseOptions,    // option strings (first line) over command lines (the others)
    kParseBaseConf,       // base configuration lines, one a line, and the file reader over them
    kParseSectionFiles,   // the text as a shared file, then as a cluster file
    kParseCondConf,       // conditional configuration, its branches walked raw and logical
    kParseTaskFile,       // a task file read, written and read again
    kParseCalNames,       // the calendar languages' scanner and name validator, one text a line
    kParseCalendar,       // calendar texts, one a line, each accepted one evaluated over a year
    kParseTimeList,       // time lists, one a line
    kParseIndexList,      // index lists, one a line
    kParseAddrRanges,     // address-range patterns (first line) over address texts (the others)
    kParserCount
};

struct ParsedInput {
    int parser;    // the ParserInput that ran, -1 for empty input
    int accepted;  // what the parser took as valid: tokens, keys, names, addresses...
};

// Runs the chosen parser over the bytes. Files go through a scratch directory
// of the process, removed at exit. A parser result that contradicts itself
// (an address that does not survive its own text, a range name outside its
// range...) aborts, so that a fuzzer reports it. Leaves the IPv6 switch and
// the multi-byte mode off.
ParsedInput parseFuzzInput(const uint8_t *data, size_t size);
