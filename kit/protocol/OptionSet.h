#pragma once
// A set of flags over an unsigned raw value. Bits without a name are kept as
// they are: the raw value is also the wire form.
#include <initializer_list>

namespace zuzoze {

// Self derives from OptionSet<Self, Raw> and inherits its constructors
// (`using OptionSet::OptionSet;`), so the operators return Self.
template <class Self, class Raw>
struct OptionSet {
  using RawValue = Raw;
  Raw rawValue{};

  constexpr OptionSet() = default;
  constexpr explicit OptionSet(Raw raw) : rawValue(raw) {}
  constexpr OptionSet(std::initializer_list<Self> members) {
    for (auto m : members) rawValue = static_cast<Raw>(rawValue | m.rawValue);
  }

  constexpr bool empty() const { return rawValue == 0; }
  constexpr bool contains(Self o) const { return (rawValue & o.rawValue) == o.rawValue; }
  constexpr bool isSubset(Self o) const { return (rawValue & o.rawValue) == rawValue; }
  constexpr bool isSuperset(Self o) const { return contains(o); }
  constexpr bool isDisjoint(Self o) const { return (rawValue & o.rawValue) == 0; }
  constexpr void insert(Self o) { rawValue = static_cast<Raw>(rawValue | o.rawValue); }
  constexpr void remove(Self o) { rawValue = static_cast<Raw>(rawValue & ~o.rawValue); }

  friend constexpr Self operator|(Self a, Self b) { return Self(static_cast<Raw>(a.rawValue | b.rawValue)); }
  friend constexpr Self operator&(Self a, Self b) { return Self(static_cast<Raw>(a.rawValue & b.rawValue)); }
  friend constexpr Self operator^(Self a, Self b) { return Self(static_cast<Raw>(a.rawValue ^ b.rawValue)); }
  // Subtraction: the members of `a` that are not in `b`.
  friend constexpr Self operator-(Self a, Self b) { return Self(static_cast<Raw>(a.rawValue & ~b.rawValue)); }
  constexpr Self& operator|=(Self o) { insert(o); return self(); }
  constexpr Self& operator&=(Self o) { rawValue = static_cast<Raw>(rawValue & o.rawValue); return self(); }
  constexpr Self& operator^=(Self o) { rawValue = static_cast<Raw>(rawValue ^ o.rawValue); return self(); }
  constexpr Self& operator-=(Self o) { remove(o); return self(); }
  constexpr bool operator==(const OptionSet&) const = default;

 private:
  constexpr Self& self() { return static_cast<Self&>(*this); }
};

}  // namespace zuzoze
