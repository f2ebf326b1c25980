/*
 * Holds a named block of settings: attributes, parameters and nested blocks, each in the order of
 * insertion. Parameters live in a list, and m_index maps a key to its position there; whatever
 * adds, removes or moves a parameter must keep the two in step. A block's attributes are found by
 * scanning and have one entry per name, whereas nested blocks may share a name. A parent owns its
 * blocks, and copying it copies the whole tree below.
 */
#include "host/core/Properties.h"

#include "host/core/Log.h"

#include <algorithm>

namespace Quellmar
{
	using PropertiesDetail::Attribute;
	using PropertiesDetail::Param;
	using PropertiesDetail::Value;

	namespace
	{
		const char* const kPropertiesCategory = "Properties";

		void setAttributeIn(std::vector<Attribute>& list, const std::string& name, const std::string& value)
		{
			auto it = std::find_if(list.begin(), list.end(), [&](const Attribute& a) { return a.name == name; });
			if (it != list.end())
				it->value = value;
			else
				list.push_back({name, value});
		}

		// A repeated name keeps its first place and takes its last value: a=1, b=2, a=3 becomes
		// a=3, b=2.
		std::vector<Attribute> uniqueAttributes(const std::vector<Attribute>& attributes)
		{
			std::vector<Attribute> result;
			for (const auto& a : attributes)
				setAttributeIn(result, a.name, a.value);
			return result;
		}
	}

	Properties::Properties(const std::string& name)
		: m_name(name)
	{
	}

	Properties::Properties(const Properties& other)
		: m_name(other.m_name)
		, m_attributes(other.m_attributes)
		, m_params(other.m_params)
		, m_index(other.m_index)
	{
		// The blocks are held by unique_ptr, so each is cloned, which runs this constructor again
		// for the levels below. The index can be copied as it is, since the copied list has the
		// same positions.
		m_blocks.reserve(other.m_blocks.size());
		for (const auto& b : other.m_blocks)
			m_blocks.push_back(std::make_unique<Properties>(*b));
	}

	Properties::Properties(Properties&& other) noexcept = default;

	Properties& Properties::operator=(const Properties& other)
	{
		if (this != &other)
		{
			// The copy is complete before anything here is replaced, so other may be a block
			// nested inside this one, which the move destroys.
			Properties copy(other);
			*this = std::move(copy);
		}
		return *this;
	}

	Properties& Properties::operator=(Properties&& other) noexcept = default;

	Properties::~Properties() = default;

	// Needed after a removal, which shifts the later positions: with a, b, c at 0, 1, 2, removing
	// a puts b at 0 and c at 1.
	void Properties::rebuildIndex()
	{
		m_index.clear();
		for (size_t i = 0; i < m_params.size(); ++i)
			m_index[m_params[i].key] = i;
	}

	// The pointer goes into the list and is good only until a parameter is added or removed.
	const Param* Properties::findParam(const std::string& key) const
	{
		const auto it = m_index.find(key);
		return it == m_index.end() ? nullptr : &m_params[it->second];
	}

	Param* Properties::findParamMutable(const std::string& key)
	{
		const auto it = m_index.find(key);
		return it == m_index.end() ? nullptr : &m_params[it->second];
	}

	void Properties::setParamValue(const std::string& key, Value value)
	{
		if (Param* p = findParamMutable(key))
		{
			// A default of another type than the new value is dropped; one of the same type stays,
			// as do the parameter's own type and attributes.
			if (p->defaultValue && p->defaultValue->type() != value.type())
				p->defaultValue.reset();
			p->value = std::move(value);
			return;
		}
		Param p;
		p.key = key;
		p.value = std::move(value);
		m_params.push_back(std::move(p));
		m_index[key] = m_params.size() - 1;
	}

	void Properties::setParamValue(const std::string& key, Value value, Value defaultValue)
	{
		setParamValue(key, std::move(value));
		// The lookup cannot fail, as the call above has stored the key. Set last, the default
		// replaces whatever that call kept.
		findParamMutable(key)->defaultValue = std::move(defaultValue);
	}

	std::vector<std::string> Properties::paramNames() const
	{
		std::vector<std::string> names;
		names.reserve(m_params.size());
		for (const auto& p : m_params)
			names.push_back(p.key);
		return names;
	}

	int Properties::paramCount(bool recursive) const
	{
		int count = static_cast<int>(m_params.size());
		if (recursive)
			for (const auto& b : m_blocks)
				count += b->paramCount(true);
		return count;
	}

	bool Properties::removeParam(const std::string& key)
	{
		const auto it = m_index.find(key);
		if (it == m_index.end())
			return false;
		m_params.erase(m_params.begin() + static_cast<std::ptrdiff_t>(it->second));
		rebuildIndex();
		return true;
	}

	void Properties::clearParams()
	{
		m_params.clear();
		m_index.clear();
	}

	bool Properties::setParamType(const std::string& key, ParamType type)
	{
		Param* p = findParamMutable(key);
		if (!p)
			return false;
		p->type = type;
		return true;
	}

	Properties::ParamType Properties::paramType(const std::string& key) const
	{
		const Param* p = findParam(key);
		return p ? p->type : PropertiesDetail::None;
	}

	bool Properties::setParamAttributes(const std::string& key, const std::vector<Attribute>& attributes)
	{
		Param* p = findParamMutable(key);
		if (!p)
			return false;
		p->attributes = uniqueAttributes(attributes);
		return true;
	}

	bool Properties::setParamAttributes(const std::string& key, const std::string& text)
	{
		Param* p = findParamMutable(key);
		if (!p)
			return false;
		std::vector<Attribute> attributes;
		// Parsed into a local list first, so malformed text leaves the old attributes untouched.
		if (!PropertiesDetail::parseAttributeText(text, attributes))
		{
			QLM_LOG_WARN(kPropertiesCategory, "Malformed attribute text for parameter '" + key + "': " + text);
			return false;
		}
		p->attributes = std::move(attributes);
		return true;
	}

	bool Properties::setParamAttribute(const std::string& key, const std::string& name, const std::string& value)
	{
		Param* p = findParamMutable(key);
		if (!p)
			return false;
		setAttributeIn(p->attributes, name, value);
		return true;
	}

	std::vector<Attribute> Properties::paramAttributes(const std::string& key) const
	{
		const Param* p = findParam(key);
		return p ? p->attributes : std::vector<Attribute>();
	}

	bool Properties::paramAttribute(const std::string& key, const std::string& name, std::string& out) const
	{
		const Param* p = findParam(key);
		if (!p)
			return false;
		for (const auto& a : p->attributes)
			if (a.name == name)
			{
				out = a.value;
				return true;
			}
		return false;
	}

	void Properties::setAttribute(const std::string& name, const std::string& value) { setAttributeIn(m_attributes, name, value); }

	void Properties::setAttributes(const std::vector<Attribute>& attributes) { m_attributes = uniqueAttributes(attributes); }

	bool Properties::attribute(const std::string& name, std::string& out) const
	{
		for (const auto& a : m_attributes)
			if (a.name == name)
			{
				out = a.value;
				return true;
			}
		return false;
	}

	std::string Properties::attribute(const std::string& name) const
	{
		std::string value;
		// A missing attribute reads as empty text here, the same as one set to empty; the
		// two-argument form tells them apart.
		attribute(name, value);
		return value;
	}

	bool Properties::removeAttribute(const std::string& name)
	{
		auto it = std::find_if(m_attributes.begin(), m_attributes.end(), [&](const Attribute& a) { return a.name == name; });
		if (it == m_attributes.end())
			return false;
		m_attributes.erase(it);
		return true;
	}

	std::vector<Properties*> Properties::subProperties()
	{
		std::vector<Properties*> result;
		result.reserve(m_blocks.size());
		for (auto& b : m_blocks)
			result.push_back(b.get());
		return result;
	}

	std::vector<const Properties*> Properties::subProperties() const
	{
		std::vector<const Properties*> result;
		result.reserve(m_blocks.size());
		for (const auto& b : m_blocks)
			result.push_back(b.get());
		return result;
	}

	Properties* Properties::subProperties(const std::string& name, bool create)
	{
		for (auto& b : m_blocks)
			if (b->name() == name)
				return b.get();
		return create ? addSubProperties(name) : nullptr;
	}

	const Properties* Properties::subProperties(const std::string& name, bool) const
	{
		for (const auto& b : m_blocks)
			if (b->name() == name)
				return b.get();
		return nullptr;
	}

	std::vector<Properties*> Properties::subPropertiesAll(const std::string& name)
	{
		std::vector<Properties*> result;
		for (auto& b : m_blocks)
			if (b->name() == name)
				result.push_back(b.get());
		return result;
	}

	std::vector<const Properties*> Properties::subPropertiesAll(const std::string& name) const
	{
		std::vector<const Properties*> result;
		for (const auto& b : m_blocks)
			if (b->name() == name)
				result.push_back(b.get());
		return result;
	}

	Properties* Properties::addSubProperties(const std::string& name)
	{
		// The returned pointer survives later additions: the list may move its unique_ptrs, but
		// not the blocks they own.
		m_blocks.push_back(std::make_unique<Properties>(name));
		return m_blocks.back().get();
	}

	Properties* Properties::addSubProperties(std::unique_ptr<Properties> block)
	{
		// Null is kept out of the list because the other methods dereference its entries
		// unchecked.
		if (!block)
			return nullptr;
		m_blocks.push_back(std::move(block));
		return m_blocks.back().get();
	}

	// The taken block is destroyed at the end of this expression, so the caller's pointer dangles
	// once true is returned.
	bool Properties::removeSubProperties(const Properties* block) { return takeSubProperties(block) != nullptr; }

	int Properties::removeSubProperties(const std::string& name)
	{
		const size_t before = m_blocks.size();
		m_blocks.erase(std::remove_if(m_blocks.begin(), m_blocks.end(), [&](const std::unique_ptr<Properties>& b) { return b->name() == name; }),
			m_blocks.end());
		return static_cast<int>(before - m_blocks.size());
	}

	std::unique_ptr<Properties> Properties::takeSubProperties(const Properties* block)
	{
		// Matches by address among the direct children; a block nested deeper is not found.
		auto it = std::find_if(m_blocks.begin(), m_blocks.end(), [&](const std::unique_ptr<Properties>& b) { return b.get() == block; });
		if (!block || it == m_blocks.end())
			return nullptr;
		std::unique_ptr<Properties> taken = std::move(*it);
		m_blocks.erase(it);
		return taken;
	}

	void Properties::clear()
	{
		m_attributes.clear();
		clearParams();
		m_blocks.clear();
	}

	bool Properties::isEmpty() const { return m_attributes.empty() && m_params.empty() && m_blocks.empty(); }

	void Properties::copyFrom(const Properties* other, int options, const ParamFilter& filter)
	{
		if (other)
			copyFrom(*other, options, filter);
	}

	void Properties::copyFrom(const Properties& other, int options, const ParamFilter& filter)
	{
		// Without this, a merge with itself would append its own blocks a second time.
		if (&other == this)
			return;
		// Copy first: the source may live inside this block or contain it.
		Properties source(other);
		if (!(options & CopyMerge))
		{
			m_attributes = std::move(source.m_attributes);
			clearParams();
			m_blocks.clear();
		}
		else
		{
			for (const auto& a : source.m_attributes)
				setAttributeIn(m_attributes, a.name, a.value);
		}
		// In a merge a shared key is replaced whole but keeps its place: b, c merged into a, b
		// gives a, b, c with the source's b. The filter sees this level's parameters only;
		// attributes and nested blocks are copied whatever it says. A key it rejects leaves the
		// target's own parameter as it was in a merge.
		for (auto& p : source.m_params)
		{
			if (filter && !filter(p.key))
				continue;
			if (Param* existing = findParamMutable(p.key))
				*existing = std::move(p);
			else
			{
				m_params.push_back(std::move(p));
				// The entry p was moved from, so the key is read back from the stored one.
				m_index[m_params.back().key] = m_params.size() - 1;
			}
		}
		// Blocks are appended, not merged by name: when both sides have a block x, a merge ends
		// with two.
		for (auto& b : source.m_blocks)
			m_blocks.push_back(std::move(b));
		if (!(options & CopyKeepName))
			m_name = source.m_name;
	}

	bool Properties::operator==(const Properties& other) const
	{
		// Order counts: the same parameters in another sequence make the blocks unequal. The index
		// is derived from the list and needs no comparing. Equal block counts, checked here, let
		// the loop below use one position for both sides.
		if (m_name != other.m_name || m_attributes != other.m_attributes || m_params != other.m_params || m_blocks.size() != other.m_blocks.size())
			return false;
		for (size_t i = 0; i < m_blocks.size(); ++i)
			if (*m_blocks[i] != *other.m_blocks[i])
				return false;
		return true;
	}
}
