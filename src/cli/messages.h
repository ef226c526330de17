// Everything the command prints on standard error, in one place, as printf
// formats. The library's own failure texts come through Error::what() and
// are printed as they stand, after the file name for the two input-changed
// kinds; kInputLonger is the front end's own check of the same kind.
//
// The manual page's check prints kAllMessages, so a message added here
// without a word in the manual fails the build's tests.
#ifndef TUVIK_CLI_MESSAGES_H_
#define TUVIK_CLI_MESSAGES_H_

namespace tuvik::cli {

inline constexpr const char* kBanner =
    "Tuvik - Experimental PPM compressor, v0.10\n\nUsage: Tuvik command infile [outfile]\n\n"
    "Commands:\n  c[#] Compress; set model order (default: %d)\n  d    Decompress\n";
inline constexpr const char* kCompressing = "Compressing '%s'...\n";
inline constexpr const char* kDecompressing = "Decompressing '%s'...\n";
inline constexpr const char* kProgress = "%3lld%%\r";
inline constexpr const char* kRestarting = "Restarting model...\n";
inline constexpr const char* kSummary =
    "Done.\n%lld -> %lld in %.3fs\nModel = %llu MB (%llu nodes)\n";
inline constexpr const char* kOrderRange = "Model order is out of range (1..%d)\n";
inline constexpr const char* kUnknownCommand = "Unknown command '%s'\n";
// A file name or a text, then the library's or the system's description.
inline constexpr const char* kNamed = "%s: %s\n";
// A line of its own: a library failure that names no file.
inline constexpr const char* kLine = "%s\n";
// The text of the system error report when an input has no length.
inline constexpr const char* kFilelengthFailed = "Filelength64() failed";
// The copy of an input with no length could not be made or written: the
// directory it was to be in, and the system's description.
inline constexpr const char* kCopyFailed = "Copying the input to %s: %s\n";
// A memory failure outside the codec: the codec's own text.
inline constexpr const char* kOutOfMemory = "Out of memory";
inline constexpr const char* kInputLonger =
    "Input is longer than its reported size (the file grew while being read)";
// More arguments than infile and outfile: the first one too many, then the
// banner. A shell's pattern may have given them, and taking the second
// file as the output would destroy it.
inline constexpr const char* kExtraArgument = "Unexpected argument '%s'\n";
// Refusals of an output, after its name as typed.
inline constexpr const char* kOutputIsStandardError =
    "Output is standard error, where the messages go";
inline constexpr const char* kOutputOfOtherUser =
    "Output is a pipe, socket or device of another user";
// After the input's name: no output name can be made from /dev/stdin.
inline constexpr const char* kStandardInputNeedsName = "Standard input needs an output name";
// After the summary of a decompression, with the input's name and "4
// bytes", "1 byte" or (from a pipe, whose rest is not waited for) "at least
// 4 bytes"; the last conversion is kLikeAnotherStream or empty.
inline constexpr const char* kBytesAfterStream = "%s: Ignored %s after the end of the stream%s\n";
inline constexpr const char* kLikeAnotherStream = " (they start like another stream)";

inline constexpr const char* kAllMessages[] = {
    kBanner,     kCompressing,    kDecompressing, kProgress,         kRestarting,
    kSummary,    kOrderRange,     kUnknownCommand, kNamed,          kLine,
    kFilelengthFailed, kInputLonger, kOutOfMemory, kCopyFailed,
    kExtraArgument, kOutputIsStandardError, kOutputOfOtherUser, kStandardInputNeedsName,
    kBytesAfterStream, kLikeAnotherStream,
};

}  // namespace tuvik::cli

#endif  // TUVIK_CLI_MESSAGES_H_
