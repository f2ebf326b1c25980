#pragma once

#include "host/core/DataComponentBase.h"

namespace Quellmar
{
	/// Base of components that live only with the object they are attached to: the id is empty
	/// (never stored), a clone gives nothing (copies of a component list leave it out), and it
	/// equals and assigns from nothing but itself.
	class TemporaryDataComponent : public DataComponentBase
	{
	public:
		TemporaryDataComponent() = default;
		~TemporaryDataComponent() override;

		std::string id() const override { return std::string(); }
		std::unique_ptr<DataComponentBase> clone() const override { return nullptr; }
		bool assign(const DataComponentBase& other) override { return &other == this; }
		bool equals(const DataComponentBase& other) const override { return &other == this; }
	};
}
