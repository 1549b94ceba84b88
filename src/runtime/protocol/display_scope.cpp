/*
 * Writes display scopes and their bindings as JSON through constant tables, with no reader beside
 * them. The scope table nests the tables for ports and bindings, which in turn use the source kind
 * texts, so each must be declared before the one that uses it. A binding therefore looks the same
 * whether written alone, in a list or inside a scope.
 */
#include "runtime/protocol/display_scope.hpp"

#include "core/record/codec.hpp"

namespace zu::runtime {

using namespace core;

namespace {

// The texts stand in the order of SourceKind's enumerators; reordering one side alone would write
// wrong kinds.
constexpr UnitEnum<SourceKind, 4> kSourceKind{{"output", "fact", "scope_input", "scope_output"}};

constexpr auto kBinding = record<Binding>(
    "struct Binding", RecordForm::ObjectOnly, UnknownMembers::Refuse, member<&Binding::source>("source", TextCodec{}),
    member<&Binding::source_port>("source_port", TextCodec{}),
    member<&Binding::target_port>("target_port", TextCodec{}),
    member<&Binding::source_kind>("source_kind", kSourceKind));

constexpr auto kScopePorts = record<ScopePorts>(
    "struct ScopePorts", RecordForm::ObjectOnly, UnknownMembers::Refuse,
    member<&ScopePorts::inputs>("inputs", ObjectCodec{}), member<&ScopePorts::outputs>("outputs", SeqOf<TextCodec>{}));

// For parent and source the codec is nullable, not the member optional: an outermost scope writes
// "parent": null rather than dropping the key.
constexpr auto kScope = record<Scope>(
    "struct Scope", RecordForm::ObjectOnly, UnknownMembers::Refuse, member<&Scope::id>("id", TextCodec{}),
    member<&Scope::parent>("parent", nullable(TextCodec{})), member<&Scope::kind>("kind", TextCodec{}),
    member<&Scope::path>("path", TextCodec{}), member<&Scope::step>("step", TextCodec{}),
    member<&Scope::take>("take", SeqOf<U32Codec>{}), member<&Scope::title>("title", TextCodec{}),
    member<&Scope::source>("source", nullable(TextCodec{})), member<&Scope::ports>("ports", kScopePorts),
    member<&Scope::input_bindings>("input_bindings", seq_of(kBinding)),
    member<&Scope::output_bindings>("output_bindings", seq_of(kBinding)),
    member<&Scope::nodes>("nodes", SeqOf<TextCodec>{}), member<&Scope::pending>("pending", SeqOf<TextCodec>{}));

}  // namespace

// Gives the same text that source_kind has inside a written binding.
JsonValue source_kind_to_value(SourceKind kind) { return kSourceKind.put(kind); }

JsonValue binding_to_value(const Binding& binding) { return kBinding.put(binding); }

JsonValue bindings_to_value(const std::vector<Binding>& bindings) { return seq_of(kBinding).put(bindings); }

JsonValue scope_to_value(const Scope& scope) { return kScope.put(scope); }

}  // namespace zu::runtime
