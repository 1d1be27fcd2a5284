/*
 * Parses manifest.json with RapidJSON's SAX reader straight into a Manifest, with no DOM in
 * between. Static tables list each record's fields and expected types. ManifestHandler keeps a
 * stack of frames, one per open object or list, and routes each key and value to the field of the
 * record on top. Keys a record does not know are skipped along with their whole value, repeated or
 * missing known fields fail, and each failure records the byte offset reached. read_manifest_file
 * reads the file's bytes and passes them to parse_manifest_document, which parses them and then
 * refuses any format version other than kFormatVersion.
 */
#include <cmath>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include <rapidjson/memorystream.h>
#include <rapidjson/reader.h>

#include "cache/format.h"
#include "cache/file.h"
#include "cache/file_io.h"
#include "cache/json_number.h"
#include "cache/json_position.h"
#include "cache/json_surrogate.h"
#include "cache/json_text.h"
#include "cache/manifest.h"

namespace brivane {

namespace {

// ---- The shape of the document -------------------------------------------

enum class Type : std::uint8_t { U32, U64, F64, Str, Kind, Algo, FieldList, ShardList, CompressionObject };
// Which struct a frame fills. For a list frame, it is the struct of the list's elements.
enum class Record : std::uint8_t { Manifest, Field, Shard, Compression };

// A known key and the type its value must have. A field's index in its table is also its bit in
// Frame::seen, so a table can hold at most 32 fields.
struct FieldSpec {
  std::string_view name;
  Type type;
};

// Entry order here sets the seen bits. A new name also needs a branch in store, because store
// picks the member to write by comparing names.
constexpr FieldSpec kManifestFields[] = {
    {"format_version", Type::U32}, {"source_name", Type::Str},     {"sample_count", Type::U64},
    {"metadata_schema", Type::FieldList}, {"metadata_sha256", Type::Str}, {"index_sha256", Type::Str},
    {"shards", Type::ShardList},
};
// "kind" arrives as text and is matched against kind_text by parse_kind.
constexpr FieldSpec kMetadataFieldFields[] = {{"name", Type::Str}, {"kind", Type::Kind}};
constexpr FieldSpec kShardFields[] = {
    {"name", Type::Str},     {"uncompressed_byte_len", Type::U64},       {"byte_len", Type::U64},
    {"compression", Type::CompressionObject}, {"sha256", Type::Str},
};
// "algo" arrives as text and is matched against "none" and "lz4" in store.
constexpr FieldSpec kCompressionFields[] = {{"algo", Type::Algo}, {"ratio", Type::F64}};

// The trailing empty span is reached only for a Record value outside the enum.
std::span<const FieldSpec> fields_of(Record record) {
  switch (record) {
    case Record::Manifest: return kManifestFields;
    case Record::Field: return kMetadataFieldFields;
    case Record::Shard: return kShardFields;
    case Record::Compression: return kCompressionFields;
  }
  return {};
}

// Used as the expected text when an object was required, e.g. "invalid type: sequence, expected
// struct Manifest".
std::string_view struct_name(Record record) {
  switch (record) {
    case Record::Manifest: return "struct Manifest";
    case Record::Field: return "struct MetadataField";
    case Record::Shard: return "struct ShardManifest";
    case Record::Compression: return "struct ShardCompression";
  }
  return {};
}

// Both list types read as "a sequence". A compression value reads as its struct name, because only
// an object fits there.
std::string_view expected_text(Type type) {
  switch (type) {
    case Type::U32: return "u32";
    case Type::U64: return "u64";
    case Type::F64: return "f64";
    case Type::Str: return "a string";
    case Type::Kind: return "a metadata kind";
    case Type::Algo: return "a compression algorithm";
    case Type::FieldList:
    case Type::ShardList: return "a sequence";
    case Type::CompressionObject: return struct_name(Record::Compression);
  }
  return {};
}

// ---- One JSON value as the handler sees it -------------------------------

struct Scalar {
  // Tag says which member holds the value, and the other members keep their defaults. Negative is
  // used only for values below zero, because Int64 sends non-negative values to Unsigned.
  enum class Tag : std::uint8_t { Null, Bool, Negative, Unsigned, Double, String };
  Tag tag = Tag::Null;
  bool b = false;
  std::int64_t negative = 0;
  std::uint64_t unsigned_value = 0;
  double d = 0;
  // Points into the reader's buffer for this one event only. store copies it with text() before
  // the handler returns.
  std::string_view text{};
};

// Gives the "invalid type" / "invalid value" part of an error, e.g. integer `5`, or string
// followed by the JSON-quoted text.
std::string unexpected_text(const Scalar& v) {
  std::string out;
  switch (v.tag) {
    case Scalar::Tag::Null: return "null";
    case Scalar::Tag::Bool: return v.b ? "boolean `true`" : "boolean `false`";
    case Scalar::Tag::Negative: return "integer `" + std::to_string(v.negative) + "`";
    case Scalar::Tag::Unsigned: return "integer `" + std::to_string(v.unsigned_value) + "`";
    case Scalar::Tag::Double:
      out = "floating point `";
      append_json_float(out, v.d);
      return out + "`";
    case Scalar::Tag::String:
      out = "string ";
      append_json_string(out, v.text);
      return out;
  }
  return out;
}

// Tries the four kinds in turn against their kind_text. If nothing matches it returns false and
// leaves `kind` untouched.
bool parse_kind(std::string_view text, MetadataKind& kind) {
  for (auto k : {MetadataKind::Bool, MetadataKind::Int, MetadataKind::Float, MetadataKind::String}) {
    if (kind_text(k) == text) {
      kind = k;
      return true;
    }
  }
  return false;
}

// ---- The SAX handler: builds the Manifest as the events arrive -----------

class ManifestHandler {
 public:
  // Holds references only, so the Manifest and the stream must outlive the handler. The stream is
  // read only by fail, for the offset.
  ManifestHandler(Manifest& out, const rapidjson::MemoryStream& stream) : out_(out), stream_(stream) {}

  const JsonHandlerFailure& failure() const { return failure_; }

  bool Null() { return scalar({.tag = Scalar::Tag::Null}); }
  bool Bool(bool b) { return scalar({.tag = Scalar::Tag::Bool, .b = b}); }
  // Narrow integers are widened so that only the 64-bit paths decide their tag.
  bool Int(int i) { return Int64(i); }
  bool Uint(unsigned u) { return Uint64(u); }
  bool Int64(std::int64_t i) {
    // A non-negative integer always becomes Unsigned, e.g. Int64(7) gives Unsigned 7. Because of
    // this, the u32/u64 checks only need to look at one tag.
    if (i >= 0) return Uint64(static_cast<std::uint64_t>(i));
    return scalar({.tag = Scalar::Tag::Negative, .negative = i});
  }
  bool Uint64(std::uint64_t u) { return scalar({.tag = Scalar::Tag::Unsigned, .unsigned_value = u}); }
  bool Double(double d) {
    // A non-finite double is refused here, before any field sees it.
    if (!std::isfinite(d)) return fail("number out of range");
    return scalar({.tag = Scalar::Tag::Double, .d = d});
  }
  // Under kParseNumbersAsStringsFlag each number comes as text and goes to dispatch_json_number
  // together with this handler.
  bool RawNumber(const char* s, rapidjson::SizeType n, bool) { return dispatch_json_number(*this, {s, n}); }
  bool String(const char* s, rapidjson::SizeType n, bool) {
    // A string holding an encoded surrogate is refused as a whole.
    if (has_encoded_surrogate({s, n})) return fail(kInvalidSurrogateMessage);
    return scalar({.tag = Scalar::Tag::String, .text = std::string_view(s, n)});
  }

  bool StartObject();
  bool Key(const char* s, rapidjson::SizeType n, bool);
  bool EndObject(rapidjson::SizeType);
  bool StartArray();
  bool EndArray(rapidjson::SizeType);

 private:
  // Sentinels for Frame::pending. kNone means no key is waiting. kSkip means the value that comes
  // next belongs to a key the record does not know.
  static constexpr int kNone = -1;
  static constexpr int kSkip = -2;
  // The bound covers open frames plus skipped nesting. The known shape needs at most four frames:
  // manifest, shard list, shard and compression.
  static constexpr std::size_t kMaxDepth = 128;

  // The record decides what target really points to, and every cast back from void* depends on
  // that.
  struct Frame {
    bool is_list;
    Record record;           // the object's record, or the list's element record
    void* target;            // the record being filled, or the vector being appended to
    std::uint32_t seen = 0;  // fields given so far, one bit per field
    int pending = kNone;     // the field whose value comes next
  };

  // Returning false makes RapidJSON stop with a termination error. json_parse_failure later
  // combines it with the message and offset kept here.
  bool fail(std::string message) {
    failure_.message = std::move(message);
    failure_.consumed = stream_.Tell();
    return false;
  }
  bool type_error(std::string_view unexpected, std::string_view expected) {
    return fail("invalid type: " + std::string(unexpected) + ", expected " + std::string(expected));
  }
  // The field the next value belongs to, taken off the object's frame.
  int take_pending() {
    // The field is reset to kNone, so a later value can never land on the same field twice.
    Frame& top = stack_.back();
    int field = top.pending;
    top.pending = kNone;
    return field;
  }

  bool scalar(const Scalar& v);
  bool store(const Frame& frame, const FieldSpec& spec, const Scalar& v);
  bool open_record(Record record, void* target);
  bool enter_skipped();

  Manifest& out_;
  const rapidjson::MemoryStream& stream_;
  std::vector<Frame> stack_;
  // Each object or array opened while skipping raises the count, and each close lowers it. While
  // it is above zero, keys and scalars are ignored.
  std::size_t skip_depth_ = 0;  // > 0 while inside the value of an unknown key
  JsonHandlerFailure failure_;
};

// seen starts empty, so EndObject requires every field of the record to have been given.
bool ManifestHandler::open_record(Record record, void* target) {
  stack_.push_back(Frame{.is_list = false, .record = record, .target = target});
  return true;
}

// Example: with only the Manifest frame open, an unknown key's value may nest 127 levels deep; the
// 128th level gives 1 + 128 > 128 and fails.
bool ManifestHandler::enter_skipped() {
  // The reader recurses per nesting level: bound it so that a hostile file
  // fails instead of exhausting the stack.
  if (stack_.size() + ++skip_depth_ > kMaxDepth) return fail("recursion limit exceeded");
  return true;
}

// The outermost object becomes the Manifest itself. An object inside a list gets a fresh default
// element appended first.
bool ManifestHandler::StartObject() {
  if (skip_depth_ > 0) return enter_skipped();
  if (stack_.empty()) return open_record(Record::Manifest, &out_);
  Frame& top = stack_.back();
  if (top.is_list) {
    if (top.record == Record::Field) {
      auto& list = *static_cast<std::vector<MetadataField>*>(top.target);
      list.emplace_back();
      // The frame keeps a pointer to list.back(). It stays valid because nothing else is appended
      // to that vector until this frame closes.
      return open_record(Record::Field, &list.back());
    }
    auto& list = *static_cast<std::vector<ShardManifest>*>(top.target);
    list.emplace_back();
    return open_record(Record::Shard, &list.back());
  }
  int field = take_pending();
  if (field == kSkip) return enter_skipped();
  // Only the shard's "compression" field takes an object, e.g. "shards": {} fails with "invalid
  // type: map, expected a sequence".
  const FieldSpec& spec = fields_of(top.record)[field];
  if (spec.type != Type::CompressionObject) return type_error("map", expected_text(spec.type));
  // Only kShardFields has a CompressionObject field, so the top frame here is always a shard.
  return open_record(Record::Compression, &static_cast<ShardManifest*>(top.target)->compression);
}

// Arrays are accepted only as the value of metadata_schema or shards. A top-level array, or an
// array as a list element, is a type error.
bool ManifestHandler::StartArray() {
  if (skip_depth_ > 0) return enter_skipped();
  if (stack_.empty()) return type_error("sequence", struct_name(Record::Manifest));
  Frame& top = stack_.back();
  if (top.is_list) return type_error("sequence", struct_name(top.record));
  int field = take_pending();
  if (field == kSkip) return enter_skipped();
  const FieldSpec& spec = fields_of(top.record)[field];
  // The cast is used only in the two list branches. Both list types appear only among the
  // manifest's fields, so top is then the Manifest.
  auto* manifest = static_cast<Manifest*>(top.target);
  if (spec.type == Type::FieldList) {
    stack_.push_back(Frame{.is_list = true, .record = Record::Field, .target = &manifest->metadata_schema});
    return true;
  }
  if (spec.type == Type::ShardList) {
    stack_.push_back(Frame{.is_list = true, .record = Record::Shard, .target = &manifest->shards});
    return true;
  }
  return type_error("sequence", expected_text(spec.type));
}

// Linear search of the record's table. The first sighting of a key sets its bit and pending, a
// second sighting fails, and an unknown key makes its value skipped.
bool ManifestHandler::Key(const char* s, rapidjson::SizeType n, bool) {
  if (skip_depth_ > 0) return true;
  Frame& top = stack_.back();
  std::string_view key(s, n);
  std::span<const FieldSpec> fields = fields_of(top.record);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (fields[i].name != key) continue;
    std::uint32_t bit = 1u << i;
    if (top.seen & bit) return fail("duplicate field `" + std::string(key) + "`");
    top.seen |= bit;
    top.pending = static_cast<int>(i);
    return true;
  }
  top.pending = kSkip;
  return true;
}

// Inside a skipped value this only closes one level. Otherwise a shard without sha256, for
// example, fails with "missing field `sha256`".
bool ManifestHandler::EndObject(rapidjson::SizeType) {
  if (skip_depth_ > 0) return --skip_depth_, true;
  const Frame& top = stack_.back();
  std::span<const FieldSpec> fields = fields_of(top.record);
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (!(top.seen & (1u << i))) return fail("missing field `" + std::string(fields[i].name) + "`");
  }
  stack_.pop_back();
  return true;
}

// Lists have no required entries, so an empty metadata_schema or shards list is accepted.
bool ManifestHandler::EndArray(rapidjson::SizeType) {
  if (skip_depth_ > 0) return --skip_depth_, true;
  stack_.pop_back();
  return true;
}

// A scalar under an unknown key is dropped. At top level or as a list element it is a type error,
// because those positions need objects.
bool ManifestHandler::scalar(const Scalar& v) {
  if (skip_depth_ > 0) return true;
  if (stack_.empty()) return type_error(unexpected_text(v), struct_name(Record::Manifest));
  Frame& top = stack_.back();
  if (top.is_list) return type_error(unexpected_text(v), struct_name(top.record));
  int field = take_pending();
  if (field == kSkip) return true;
  return store(top, fields_of(top.record)[field], v);
}

// The first switch checks the value's tag against the field's type. The second writes the value
// into the record named by the frame.
bool ManifestHandler::store(const Frame& frame, const FieldSpec& spec, const Scalar& v) {
  using Tag = Scalar::Tag;
  switch (spec.type) {
    case Type::U32:
    case Type::U64: {
      // Example: format_version 4294967296 or -1 fails with "invalid value: integer `…`, expected
      // u32". A double or a string gives "invalid type" instead, because the range test comes
      // first.
      std::uint64_t max = spec.type == Type::U32 ? 0xFFFFFFFFull : ~0ull;
      if (v.tag == Tag::Negative || (v.tag == Tag::Unsigned && v.unsigned_value > max)) {
        return fail("invalid value: " + unexpected_text(v) + ", expected " + std::string(expected_text(spec.type)));
      }
      if (v.tag != Tag::Unsigned) return type_error(unexpected_text(v), expected_text(spec.type));
      break;
    }
    case Type::F64:
      // f64 fields also take integers, which number() converts to double.
      if (v.tag != Tag::Negative && v.tag != Tag::Unsigned && v.tag != Tag::Double) {
        return type_error(unexpected_text(v), expected_text(spec.type));
      }
      break;
    case Type::Str:
    case Type::Kind:
    case Type::Algo:
      if (v.tag != Tag::String) return type_error(unexpected_text(v), expected_text(spec.type));
      break;
    // Reached by list and compression fields, which need a container but got a scalar.
    default:
      return type_error(unexpected_text(v), expected_text(spec.type));
  }

  auto text = [&] { return std::string(v.text); };
  auto number = [&] {
    if (v.tag == Tag::Negative) return static_cast<double>(v.negative);
    if (v.tag == Tag::Unsigned) return static_cast<double>(v.unsigned_value);
    return v.d;
  };
  switch (frame.record) {
    case Record::Manifest: {
      auto& m = *static_cast<Manifest*>(frame.target);
      // metadata_schema and shards never come here, because list types fail before this point. The
      // u32 cast cannot truncate after the bound check above.
      if (spec.name == "format_version") m.format_version = static_cast<std::uint32_t>(v.unsigned_value);
      else if (spec.name == "source_name") m.source_name = text();
      else if (spec.name == "sample_count") m.sample_count = v.unsigned_value;
      else if (spec.name == "metadata_sha256") m.metadata_sha256 = text();
      else if (spec.name == "index_sha256") m.index_sha256 = text();
      return true;
    }
    case Record::Field: {
      auto& f = *static_cast<MetadataField*>(frame.target);
      if (spec.name == "name") {
        f.name = text();
      } else if (!parse_kind(v.text, f.kind)) {
        return fail("unknown variant `" + text() + "`, expected one of `bool`, `int`, `float`, `string`");
      }
      return true;
    }
    case Record::Shard: {
      auto& s = *static_cast<ShardManifest*>(frame.target);
      if (spec.name == "name") s.name = text();
      else if (spec.name == "uncompressed_byte_len") s.uncompressed_byte_len = v.unsigned_value;
      else if (spec.name == "byte_len") s.byte_len = v.unsigned_value;
      else if (spec.name == "sha256") s.sha256 = text();
      return true;
    }
    case Record::Compression: {
      auto& c = *static_cast<ShardCompression*>(frame.target);
      // Likewise, anything other than "ratio" is "algo", compared directly with the two names it
      // can take.
      if (spec.name == "ratio") {
        c.ratio = number();
      } else if (v.text == "none") {
        c.algo = CompressionAlgo::None;
      } else if (v.text == "lz4") {
        c.algo = CompressionAlgo::Lz4;
      } else {
        return fail("unknown variant `" + text() + "`, expected `none` or `lz4`");
      }
      return true;
    }
  }
  // Reached only for a Record value outside the enum.
  return true;
}

// ---- Reading the file ------------------------------------------------------

// The file's bytes up to its size at opening. Opening fails as Io (a file
// that is not regular as InvalidCache); a read that fails part-way is a
// failure of the JSON reader and so Json.
Result<std::vector<std::uint8_t>> read_manifest_bytes(const std::filesystem::path& path) {
  BRV_ASSIGN_OR_RETURN(ReadOnlyFile file, ReadOnlyFile::open(path));
  Result<std::vector<std::uint8_t>> bytes = file.read_all();
  // Only Io failures are remapped, keeping their payload. Failures of other kinds pass through
  // unchanged.
  if (!bytes.ok() && bytes.error().kind() == ErrorKind::Io) return ModuleError::json(bytes.error().payload());
  return bytes;
}

}  // namespace

// Start at 0 rather than kFormatVersion, because "format_version" is a required field. On success
// the version therefore always comes from the text.
Result<Manifest> parse_manifest_text(std::string_view text) {
  Manifest manifest;
  manifest.format_version = 0;
  rapidjson::MemoryStream stream(text.data(), text.size());
  ManifestHandler handler(manifest, stream);
  rapidjson::Reader reader;
  // Numbers arrive as text and are converted by read_json_number (json_number.h).
  constexpr unsigned kFlags = rapidjson::kParseFullPrecisionFlag | rapidjson::kParseValidateEncodingFlag |
                              rapidjson::kParseNumbersAsStringsFlag;
  rapidjson::ParseResult parsed = reader.Parse<kFlags>(stream, handler);
  // The reader's error code and offset are joined with the handler's own message and position, if
  // it set one.
  if (parsed.IsError()) return json_parse_failure(text, parsed.Code(), parsed.Offset(), handler.failure());
  // RapidJSON takes a NUL byte for the end of the input.
  if (stream.Tell() < text.size()) {
    // Example: "{…}\0x" ends parsing at the NUL, so Tell is less than the length and the rest is
    // reported as trailing characters.
    return ModuleError::json(with_json_position("trailing characters", text, stream.Tell() + 1));
  }
  return manifest;
}

Result<Manifest> read_manifest_file(const std::filesystem::path& cache_dir) {
  std::filesystem::path path = cache_dir / kManifestFileName;
  // Checked before opening, so an absent manifest fails as InvalidCache with this message instead
  // of as an Io error from open.
  if (!path_exists(path)) return ModuleError::invalid_cache("missing manifest: " + path_text(path));
  BRV_ASSIGN_OR_RETURN(std::vector<std::uint8_t> bytes, read_manifest_bytes(path));
  // The byte vector stays alive through parsing. The returned Manifest keeps its own copies of all
  // strings.
  const std::string_view text(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  return parse_manifest_document(text);
}

// The version is checked only after the whole document parsed. A well-formed manifest with another
// version fails as InvalidCache "unsupported format version N".
Result<Manifest> parse_manifest_document(std::string_view text) {
  BRV_ASSIGN_OR_RETURN(Manifest manifest, parse_manifest_text(text));
  if (manifest.format_version != kFormatVersion) {
    return ModuleError::invalid_cache("unsupported format version " + std::to_string(manifest.format_version));
  }
  return manifest;
}

}  // namespace brivane
