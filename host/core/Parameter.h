#pragma once

#include "host/core/Configurable.h"
#include "host/core/ParameterBase.h"
#include "host/core/Properties.h"

#include <Eigen/Core>

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace Quellmar
{
	/// The valid integers of an enumeration used as a parameter type. Specialise it next to the
	/// enumeration, e.g.
	///
	///     template <> struct ParameterEnumRange<MyEnum> : ParameterEnumRangeOf<0, 2> {};
	///
	/// Without a specialisation a `Parameter` of the enumeration takes the range from its own
	/// attributes: the integers listed in "keys" ("0, 1, 4"), else 0 up to the number of names in
	/// "values" ("None, Limited, Unlimited" allows 0 to 2); with neither, any integer that fits
	/// the enumeration's underlying type.
	template <typename E>
	struct ParameterEnumRange
	{
		static constexpr bool known = false;
		static constexpr long long minimum = 0;
		static constexpr long long maximum = 0;
	};

	template <long long First, long long Last>
	struct ParameterEnumRangeOf
	{
		static constexpr bool known = true;
		static constexpr long long minimum = First;
		static constexpr long long maximum = Last;
	};

	namespace ParameterDetail
	{
		/// True, false or unknown (empty) from the attributes "keys" / "values".
		std::optional<bool> enumValueAllowedByAttributes(long long value, const std::map<std::string, std::string>& attributes);
		void logDeprecatedName(const std::string& deprecatedName, const std::string& name);
		void logEnumOutOfRange(const std::string& name, const std::string& key, long long value);

		template <typename T>
		struct IsEigen : std::is_base_of<Eigen::MatrixBase<T>, T>
		{
		};

		template <typename T>
		T zeroValue()
		{
			if constexpr (IsEigen<T>::value)
				return T::Zero();
			else
				return T{};
		}

		template <typename T>
		bool equal(const T& a, const T& b)
		{
			if constexpr (IsEigen<T>::value)
				return a.cwiseEqual(b).all();
			else
				return a == b;
		}

		template <typename E>
		bool enumValueAllowed(long long value, const std::map<std::string, std::string>& attributes)
		{
			using U = std::underlying_type_t<E>;
			if constexpr (ParameterEnumRange<E>::known)
				return value >= ParameterEnumRange<E>::minimum && value <= ParameterEnumRange<E>::maximum;
			else
			{
				if (const auto allowed = enumValueAllowedByAttributes(value, attributes))
					return *allowed;
				if constexpr (std::is_signed_v<U>)
					return value >= static_cast<long long>(std::numeric_limits<U>::min()) &&
						value <= static_cast<long long>(std::numeric_limits<U>::max());
				else
					return value >= 0 && static_cast<unsigned long long>(value) <= static_cast<unsigned long long>(std::numeric_limits<U>::max());
			}
		}

		template <typename T, typename U>
		T convertInitial(U&& initial)
		{
			if constexpr (std::is_enum_v<T> && std::is_integral_v<std::decay_t<U>>)
				return static_cast<T>(initial);
			else
				return T(std::forward<U>(initial));
		}
	}

	/// A typed, named configuration value registered with its owning `Configurable`.
	///
	/// It reads and writes its value under its name in a `Properties` block, keeps a default,
	/// an explicit type hint for settings forms and presentation attributes, still reads older
	/// key names (with a warning) and emits `signalValueChanged`:
	/// - from `setValue` and `configure` when the value differs from the previous one;
	/// - on every assignment from another parameter, also when the value is unchanged.
	///
	/// Enumerations travel as `int`; an integer outside the enumeration (see
	/// `ParameterEnumRange`) is refused with a warning and the value kept.
	///
	/// Threads: the owner serialises all use, with one exception for the value. Every change of
	/// the value is made under the parameter's own lock, and `snapshot()` copies it under that
	/// lock: a thread other than the one that sets it (an algorithm's worker, a sender loop, a
	/// stream's producer) reads the value only through `snapshot()`, never through `value()`,
	/// whose reference the next change overwrites. `configuration` reads the value the same way.
	/// docs/architecture.md ("A value that a second thread reads") states the rule.
	template <typename T>
	class Parameter : public ParameterBase
	{
	public:
		using ValueType = T;

		/// A parameter with `initial` as value and default, registered with `owner` unless null.
		template <typename U,
			std::enable_if_t<std::is_constructible_v<T, U&&> || (std::is_enum_v<T> && std::is_integral_v<std::decay_t<U>>), int> = 0>
		Parameter(const std::string& name, U&& initial, Configurable* owner = nullptr)
			: ParameterBase(name)
			, m_value(ParameterDetail::convertInitial<T>(std::forward<U>(initial)))
			, m_defaultValue(m_value)
			, m_paramType(PropertiesDetail::None)
		{
			if (owner)
				owner->registerParameter(this);
		}

		/// Same name and deprecated names, attached to the copy of the source's owner when
		/// that owner is being copied, then assigned from the source (which emits the signal).
		Parameter(const Parameter& other)
			: ParameterBase(other.m_name)
			, m_value(ParameterDetail::zeroValue<T>())
			, m_paramType(PropertiesDetail::None)
		{
			setParentFromCopy(other);
			m_deprecatedNames = other.m_deprecatedNames;
			*this = other;
		}

		/// As the copy constructor, but the attributes are moved out of the source.
		Parameter(Parameter&& other)
			: ParameterBase(other.m_name)
			, m_value(ParameterDetail::zeroValue<T>())
			, m_paramType(PropertiesDetail::None)
		{
			setParentFromCopy(other);
			m_deprecatedNames = other.m_deprecatedNames;
			m_attributes = std::move(other.m_attributes);
			m_paramType = other.m_paramType;
			store(other.snapshot());
			m_defaultValue = other.m_defaultValue;
			signalValueChanged.emitSignal();
		}

		/// Copies attributes, type hint, value and default (name, owner and deprecated names stay),
		/// then emits `signalValueChanged` once. Self-assignment does nothing.
		Parameter& operator=(const Parameter& other)
		{
			if (this == &other)
				return *this;
			m_attributes = other.m_attributes;
			m_paramType = other.m_paramType;
			store(other.snapshot());
			m_defaultValue = other.m_defaultValue;
			signalValueChanged.emitSignal();
			return *this;
		}

		/// Same as `setValue`.
		Parameter& operator=(const T& value)
		{
			setValue(value);
			return *this;
		}

		~Parameter() override
		{
			if (m_parent)
				m_parent->unregisterParameter(this);
		}

		/// The value, for the thread that sets it (as a rule the GUI thread); another thread takes
		/// a `snapshot()`.
		const T& value() const { return m_value; }
		operator const T&() const { return m_value; }

		/// A copy of the value as last set, for any thread: taken under the lock that every change
		/// of the value holds.
		T snapshot() const
		{
			std::lock_guard<std::mutex> lock(m_valueMutex);
			return m_value;
		}

		/// Takes the new value; emits `signalValueChanged` when it differs from the old one.
		void setValue(T value) { take(std::move(value)); }

		const std::optional<T>& defaultValue() const { return m_defaultValue; }
		/// Changes the default (no signal); an empty default is not written by `configuration`.
		void setDefaultValue(std::optional<T> value) { m_defaultValue = std::move(value); }

		PropertiesDetail::ParamType paramType() const { return m_paramType; }
		void setParamType(PropertiesDetail::ParamType type) { m_paramType = type; }
		void setParamType(int type) { m_paramType = static_cast<PropertiesDetail::ParamType>(type); }

		/// Reads the value under the name, else under the first deprecated name found (with a
		/// warning). A missing key changes nothing; a null block does nothing.
		void configure(const Properties* properties) override
		{
			if (!properties)
				return;
			if (read(*properties, m_name) != Read::NotFound)
				return;
			for (const std::string& deprecated : m_deprecatedNames)
			{
				if (read(*properties, deprecated) != Read::NotFound)
				{
					ParameterDetail::logDeprecatedName(deprecated, m_name);
					return;
				}
			}
		}

		/// Writes value and default, the type hint when set, and the attributes (always, also
		/// an empty list). A null block does nothing.
		void configuration(Properties* properties) const override
		{
			if (!properties)
				return;
			const T current = snapshot();
			if (m_defaultValue)
				properties->setParam(m_name, stored(current), stored(*m_defaultValue));
			else
				properties->setParam(m_name, stored(current));
			if (m_paramType != PropertiesDetail::None)
				properties->setParamType(m_name, m_paramType);
			std::vector<PropertiesDetail::Attribute> attributes;
			attributes.reserve(m_attributes.size());
			for (const auto& [attributeName, text] : m_attributes)
				attributes.push_back({attributeName, text});
			properties->setParamAttributes(m_name, attributes);
		}

	private:
		enum class Read
		{
			NotFound,
			Taken,
			Refused
		};

		static auto stored(const T& value)
		{
			if constexpr (std::is_enum_v<T>)
				return static_cast<int>(value);
			else
				return value;
		}

		Read read(const Properties& properties, const std::string& key)
		{
			if constexpr (std::is_enum_v<T>)
			{
				int raw = 0;
				if (!properties.param(key, raw))
					return Read::NotFound;
				if (!ParameterDetail::enumValueAllowed<T>(raw, m_attributes))
				{
					ParameterDetail::logEnumOutOfRange(m_name, key, raw);
					return Read::Refused;
				}
				take(static_cast<T>(raw));
			}
			else
			{
				T incoming = ParameterDetail::zeroValue<T>();
				if (!properties.param(key, incoming))
					return Read::NotFound;
				take(std::move(incoming));
			}
			return Read::Taken;
		}

		void take(T value)
		{
			const bool changed = !ParameterDetail::equal(value, m_value);
			store(std::move(value));
			if (changed)
				signalValueChanged.emitSignal();
		}

		/// Replaces the value under the lock that `snapshot` takes (no signal).
		void store(T value)
		{
			std::lock_guard<std::mutex> lock(m_valueMutex);
			m_value = std::move(value);
		}

		mutable std::mutex m_valueMutex;
		T m_value;
		std::optional<T> m_defaultValue;
		PropertiesDetail::ParamType m_paramType;
	};

	extern template class Parameter<bool>;
	extern template class Parameter<int>;
	extern template class Parameter<double>;
	extern template class Parameter<std::string>;
	extern template class Parameter<unsigned long>;
	extern template class Parameter<unsigned long long>;
	extern template class Parameter<std::optional<int>>;
	extern template class Parameter<Eigen::Vector2d>;
	extern template class Parameter<Eigen::Vector3d>;
	extern template class Parameter<Eigen::Vector4d>;
	extern template class Parameter<Eigen::Matrix4d>;
}
