#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace Quellmar
{
	namespace PropertiesDetail
	{
		/// Presentation type of a parameter, a hint for generated settings forms.
		/// Stored and written as a plain 32-bit number, so values without an enumerator are kept.
		enum ParamType : std::int32_t
		{
			None = 0,              ///< no explicit type: the form derives one from the value
			Bool = 1,
			Integer = 2,
			Floating = 3,
			Text = 4,
			Vector = 5,
			Matrix = 6,
			Path = 7,              ///< a file or folder path
			Enumeration = 8,       ///< an integer chosen from the names of the "values" attribute
			TextEnumeration = 9,   ///< a text chosen from the "values"/"keys" attributes
			Color = 10,
			Slider = 11
		};

		/// One presentation attribute of a parameter or block, such as "label", "tooltip",
		/// "min", "max", "values" or "keys".
		struct Attribute
		{
			std::string name;
			std::string value;

			bool operator==(const Attribute& other) const { return name == other.name && value == other.value; }
			bool operator!=(const Attribute& other) const { return !(*this == other); }
		};

		/// The exact type a value was stored with. The text format names each of them.
		enum class ValueType : std::uint8_t
		{
			Bool,
			Int,          ///< int
			Int64,        ///< long, long long
			UInt16,       ///< unsigned short
			UInt32,       ///< unsigned int
			UInt64,       ///< unsigned long, unsigned long long
			Double,       ///< double, float
			String,
			Vector2d,
			Vector3d,
			Vector4d,
			Vector2i,
			Vector3i,
			Vector4i,
			Matrix4d,
			OptionalInt   ///< std::optional<int>; an empty optional is a value of its own
		};

		/// The name of a value type in the text format ("bool", "int", "vec3d", ...).
		const char* valueTypeName(ValueType type);
		/// The value type of a text-format name; empty for an unknown name.
		std::optional<ValueType> valueTypeFromName(const std::string& name);

		/// One typed value of a properties block.
		///
		/// A value keeps the exact type it was made from. Reading it as another type converts
		/// where that gives a usable value (see the `get` overloads); reading never changes the
		/// output when it fails.
		class Value
		{
		public:
			/// An int 0.
			Value();
			explicit Value(bool value);
			Value(int value);
			Value(long value);
			Value(long long value);
			Value(unsigned short value);
			Value(unsigned int value);
			Value(unsigned long value);
			Value(unsigned long long value);
			Value(float value);
			Value(double value);
			Value(std::string value);
			Value(const char* value);
			Value(const Eigen::Vector2d& value);
			Value(const Eigen::Vector3d& value);
			Value(const Eigen::Vector4d& value);
			Value(const Eigen::Vector2i& value);
			Value(const Eigen::Vector3i& value);
			Value(const Eigen::Vector4i& value);
			Value(const Eigen::Vector2f& value);
			Value(const Eigen::Vector3f& value);
			Value(const Eigen::Vector4f& value);
			Value(const Eigen::Matrix4d& value);
			Value(const std::optional<int>& value);

			/// Values of the given type built from raw parts (used by readers of the text format);
			/// empty when the type does not take such parts, a number does not fit the type or the
			/// count of numbers is not the type's.
			static std::optional<Value> signedOf(ValueType type, long long value);     ///< Int, Int64, OptionalInt
			static std::optional<Value> unsignedOf(ValueType type, unsigned long long value);  ///< UInt16/32/64
			static std::optional<Value> doublesOf(ValueType type, const std::vector<double>& values);  ///< Vector*d, Matrix4d (row-major)
			static std::optional<Value> integersOf(ValueType type, const std::vector<long long>& values);  ///< Vector*i
			static Value emptyOptional();

			ValueType type() const { return m_type; }

			/// Conversions on reading, all returning true and setting `out` only for a usable value:
			/// - integers from any integer, bool (0/1), an engaged optional, a double (rounded to the
			///   nearest integer) or a text holding a number, whenever the result fits the target;
			/// - floating point from any number, bool or an engaged optional, or a text holding a number;
			/// - bool from a bool, the numbers 0 and 1, or the texts "true", "false", "1", "0";
			/// - texts from any value (numbers in their shortest exact decimal form, vectors and
			///   matrices as numbers separated by blanks, an empty optional as "");
			/// - vectors from a vector of the same size (integers rounded as above) or a text of
			///   that many numbers; the matrix from a matrix or a text of 16 numbers (row by row);
			/// - the optional from an optional, an integer as above, or a text ("" is empty).
			bool get(bool& out) const;
			bool get(int& out) const;
			bool get(long& out) const;
			bool get(long long& out) const;
			bool get(short& out) const;
			bool get(unsigned short& out) const;
			bool get(unsigned int& out) const;
			bool get(unsigned long& out) const;
			bool get(unsigned long long& out) const;
			bool get(float& out) const;
			bool get(double& out) const;
			bool get(std::string& out) const;
			bool get(Eigen::Vector2d& out) const;
			bool get(Eigen::Vector3d& out) const;
			bool get(Eigen::Vector4d& out) const;
			bool get(Eigen::Vector2i& out) const;
			bool get(Eigen::Vector3i& out) const;
			bool get(Eigen::Vector4i& out) const;
			bool get(Eigen::Vector2f& out) const;
			bool get(Eigen::Vector3f& out) const;
			bool get(Eigen::Vector4f& out) const;
			bool get(Eigen::Matrix4d& out) const;
			bool get(std::optional<int>& out) const;

			/// Raw access for writers of the text format.
			bool boolValue() const;
			long long signedValue() const;              ///< Int, Int64
			unsigned long long unsignedValue() const;   ///< UInt16/32/64
			double doubleValue() const;                 ///< Double
			const std::string& stringValue() const;     ///< String
			std::vector<double> doubles() const;        ///< Vector*d, Matrix4d (row-major)
			std::vector<long long> integers() const;    ///< Vector*i
			const std::optional<int>& optionalValue() const;  ///< OptionalInt

			/// The value as a readable text (the form `get(std::string&)` gives).
			std::string toText() const;

			/// Same type and same content; two NaNs at one place count as equal.
			bool operator==(const Value& other) const;
			bool operator!=(const Value& other) const { return !(*this == other); }

		private:
			using Storage = std::variant<bool, long long, unsigned long long, double, std::string, std::vector<double>,
				std::vector<long long>, std::optional<int>>;

			Value(ValueType type, Storage data);

			bool getInteger(long long& out) const;
			bool getUnsigned(unsigned long long& out) const;
			bool getDouble(double& out) const;
			bool getDoubles(std::vector<double>& out, size_t count) const;
			bool getIntegers(std::vector<int>& out, size_t count) const;
			template <typename Vec>
			bool getDoubleVector(Vec& out) const;
			template <typename Vec>
			bool getIntVector(Vec& out) const;

			ValueType m_type = ValueType::Int;
			Storage m_data;
		};

		/// One parameter of a block: key, value, optional default, type hint and attributes.
		struct Param
		{
			std::string key;
			Value value;
			std::optional<Value> defaultValue;
			ParamType type = None;
			std::vector<Attribute> attributes;   ///< in the order given, names unique

			bool operator==(const Param& other) const;
			bool operator!=(const Param& other) const { return !(*this == other); }
		};

		/// Splits an attribute text such as "values: 'None, X-Ray', keys: '0, 1'" or
		/// "min: 1025, max: 65535" into attributes: entries "name: value" separated by commas;
		/// a value in single quotes may contain commas (it ends at the next quote), other values
		/// end at the next comma; blanks around names and unquoted values are dropped.
		/// Returns false (and no attributes) when the text does not have this form.
		bool parseAttributeText(const std::string& text, std::vector<Attribute>& out);
	}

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
