#pragma once

#include <Eigen/Core>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <type_traits>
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
			/// Every integer type but bool: the value when it fits the type.
			template <typename T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>, int> = 0>
			bool get(T& out) const
			{
				if constexpr (std::is_signed_v<T>)
				{
					long long v = 0;
					if (!getInteger(v) || v < static_cast<long long>(std::numeric_limits<T>::min()) || v > static_cast<long long>(std::numeric_limits<T>::max()))
						return false;
					out = static_cast<T>(v);
				}
				else
				{
					unsigned long long v = 0;
					if (!getUnsigned(v) || v > static_cast<unsigned long long>(std::numeric_limits<T>::max()))
						return false;
					out = static_cast<T>(v);
				}
				return true;
			}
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
}
