#pragma once

#include "host/core/PropertiesValue.h"

#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <type_traits>
#include <vector>

namespace Quellmar
{

	/// A named tree of typed values: the host's configuration block.
	///
	/// A block has a name, block attributes (such as "label"), parameters in insertion order
	/// (each with a unique key, a typed value, an optional default, a type hint and attributes)
	/// and an ordered list of sub-blocks whose names may repeat. Keys are plain texts: a "/" in a
	/// key has no special meaning. Copies are deep. Not thread-safe: one thread at a time.
	class Properties
	{
	public:
		using Attribute = PropertiesDetail::Attribute;
		using ParamType = PropertiesDetail::ParamType;
		using Value = PropertiesDetail::Value;
		using Param = PropertiesDetail::Param;
		/// Chooses the parameters `copyFrom` takes (true = copy); empty = all.
		using ParamFilter = std::function<bool(const std::string& key)>;

		enum CopyOptions
		{
			CopyNone = 0,
			/// keep this block's name instead of taking the source's
			CopyKeepName = 1,
			/// keep this block's parameters, attributes and sub-blocks; the source's parameters
			/// and attributes replace those of the same key, its sub-blocks are appended
			CopyMerge = 2
		};

		explicit Properties(const std::string& name = "");
		Properties(const Properties& other);
		Properties(Properties&& other) noexcept;
		Properties& operator=(const Properties& other);
		Properties& operator=(Properties&& other) noexcept;
		~Properties();

		const std::string& name() const { return m_name; }
		void setName(const std::string& name) { m_name = name; }

		// --- parameters ---

		/// Adds the parameter or replaces its value (with the new value's type). Type hint and
		/// attributes stay; a default of another type than the new value is dropped.
		template <typename T>
		void setParam(const std::string& key, const T& value)
		{
			setParamValue(key, toValue(value));
		}
		/// As above, and sets the default value too.
		template <typename T, typename U>
		void setParam(const std::string& key, const T& value, const U& defaultValue)
		{
			setParamValue(key, toValue(value), toValue(defaultValue));
		}
		void setParamValue(const std::string& key, Value value);
		void setParamValue(const std::string& key, Value value, Value defaultValue);

		/// Reads the value under `key` into `out`: true only when the key exists and its value is
		/// usable as `T` (see `Value::get`); `out` is untouched otherwise. Enumerations read
		/// integers (without checking the enumerators).
		template <typename T>
		bool param(const std::string& key, T& out) const
		{
			const Param* p = findParam(key);
			return p && getAs(p->value, out);
		}
		/// Reads the default value under `key`, as `param` does the value.
		template <typename T>
		bool paramDefault(const std::string& key, T& out) const
		{
			const Param* p = findParam(key);
			return p && p->defaultValue && getAs(*p->defaultValue, out);
		}

		bool hasParam(const std::string& key) const { return findParam(key) != nullptr; }
		/// The whole entry under `key`, or null.
		const Param* findParam(const std::string& key) const;
		/// Every parameter in insertion order.
		const std::vector<Param>& params() const { return m_params; }
		std::vector<std::string> paramNames() const;
		/// Number of parameters of this block, with `recursive` also those of all sub-blocks.
		int paramCount(bool recursive = false) const;
		/// Removes the parameter; false when there was none.
		bool removeParam(const std::string& key);
		/// Removes every parameter (sub-blocks and attributes stay).
		void clearParams();

		/// Type hint of an existing parameter; false when the key does not exist.
		bool setParamType(const std::string& key, ParamType type);
		bool setParamType(const std::string& key, int type) { return setParamType(key, static_cast<ParamType>(type)); }
		/// Type hint of the parameter; None when the key does not exist.
		ParamType paramType(const std::string& key) const;

		/// Replaces all attributes of an existing parameter; false when the key does not exist.
		bool setParamAttributes(const std::string& key, const std::vector<Attribute>& attributes);
		/// As above from an attribute text (see `PropertiesDetail::parseAttributeText`); a text
		/// that does not parse is refused with a logged warning and changes nothing.
		bool setParamAttributes(const std::string& key, const std::string& text);
		bool setParamAttributes(const std::string& key, const char* text) { return setParamAttributes(key, std::string(text)); }
		/// Adds or replaces one attribute of an existing parameter.
		bool setParamAttribute(const std::string& key, const std::string& name, const std::string& value);
		std::vector<Attribute> paramAttributes(const std::string& key) const;
		bool paramAttribute(const std::string& key, const std::string& name, std::string& out) const;

		// --- block attributes ---

		/// Adds or replaces one attribute of the block itself (e.g. "label").
		void setAttribute(const std::string& name, const std::string& value);
		void setAttributes(const std::string& name, const std::string& value) { setAttribute(name, value); }
		/// Replaces all block attributes.
		void setAttributes(const std::vector<Attribute>& attributes);
		bool attribute(const std::string& name, std::string& out) const;
		/// The attribute's text, or "" when there is none.
		std::string attribute(const std::string& name) const;
		const std::vector<Attribute>& attributes() const { return m_attributes; }
		bool removeAttribute(const std::string& name);

		// --- sub-blocks ---

		/// All sub-blocks in order; each carries its own name.
		std::vector<Properties*> subProperties();
		std::vector<const Properties*> subProperties() const;
		/// The first sub-block of that name; with `create`, a new one is appended when there is
		/// none. Null when absent (and not created).
		Properties* subProperties(const std::string& name, bool create = false);
		const Properties* subProperties(const std::string& name, bool create = false) const;
		/// Every sub-block of that name, in order.
		std::vector<Properties*> subPropertiesAll(const std::string& name);
		std::vector<const Properties*> subPropertiesAll(const std::string& name) const;
		/// Appends a new, empty sub-block and returns it.
		Properties* addSubProperties(const std::string& name);
		/// Appends a block, taking ownership; null is refused and gives null.
		Properties* addSubProperties(std::unique_ptr<Properties> block);
		int subPropertiesCount() const { return static_cast<int>(m_blocks.size()); }
		/// Removes (and destroys) that sub-block; false when it is not a direct sub-block.
		bool removeSubProperties(const Properties* block);
		/// Removes every sub-block of that name; returns how many.
		int removeSubProperties(const std::string& name);
		/// Detaches a direct sub-block and hands it over; null when it is not one.
		std::unique_ptr<Properties> takeSubProperties(const Properties* block);

		// --- whole block ---

		/// Removes parameters, attributes and sub-blocks; the name stays.
		void clear();
		/// No parameters, no attributes, no sub-blocks.
		bool isEmpty() const;
		/// Makes this block a deep copy of `other` (see CopyOptions); `filter` limits the copied
		/// parameters of the top block. Copying a block into itself changes nothing; a source
		/// inside this block (or containing it) is copied before anything is replaced.
		void copyFrom(const Properties& other, int options = CopyNone, const ParamFilter& filter = {});
		/// A null source changes nothing.
		void copyFrom(const Properties* other, int options = CopyNone, const ParamFilter& filter = {});

		/// Deep equality: name, attributes, parameters (in order) and sub-blocks (in order).
		bool operator==(const Properties& other) const;
		bool operator!=(const Properties& other) const { return !(*this == other); }

	private:
		template <typename T>
		static Value toValue(const T& value)
		{
			if constexpr (std::is_enum_v<T>)
			{
				const long long v = static_cast<long long>(value);
				if (v >= std::numeric_limits<int>::min() && v <= std::numeric_limits<int>::max())
					return Value(static_cast<int>(v));
				return Value(v);
			}
			else if constexpr (std::is_base_of_v<Eigen::EigenBase<T>, T>)
				return Value(value.eval());   // expressions such as Identity() become plain vectors/matrices
			else
				return Value(value);
		}

		template <typename T>
		static bool getAs(const Value& value, T& out)
		{
			if constexpr (std::is_enum_v<T>)
			{
				using U = std::underlying_type_t<T>;
				long long v = 0;
				if (!value.get(v))
					return false;
				if constexpr (std::is_signed_v<U>)
				{
					if (v < static_cast<long long>(std::numeric_limits<U>::min()) || v > static_cast<long long>(std::numeric_limits<U>::max()))
						return false;
				}
				else
				{
					if (v < 0 || static_cast<unsigned long long>(v) > static_cast<unsigned long long>(std::numeric_limits<U>::max()))
						return false;
				}
				out = static_cast<T>(static_cast<U>(v));
				return true;
			}
			else
				return value.get(out);
		}

		Param* findParamMutable(const std::string& key);
		void rebuildIndex();

		std::string m_name;
		std::vector<Attribute> m_attributes;
		std::vector<Param> m_params;
		std::map<std::string, size_t> m_index;   ///< key -> position in m_params
		std::vector<std::unique_ptr<Properties>> m_blocks;
	};
}
