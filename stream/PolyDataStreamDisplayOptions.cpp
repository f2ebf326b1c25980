/*
 * Saves and restores the per-mesh and per-cloud display options as repeated sub-blocks. The block
 * name selects the list and the order among blocks of that name gives the index, so no index is
 * stored. Each block's content is left to the option object itself.
 */
#include "stream/PolyDataStreamDisplayOptions.h"

#include "host/core/Log.h"
#include "host/core/Properties.h"

namespace Quellmar
{
	namespace
	{
		// The two block names below are shared by writing and reading; changing one makes
		// previously stored blocks of that kind be ignored.
		const char* const kPolyDataStreamDisplayOptionsCategory = "PolyDataStreamDisplayOptions";
		const char* const meshBlockName = "PolyDataStreamMeshDisplayOptions";
		const char* const pointCloudBlockName = "PolyDataStreamPointCloudDisplayOptions";
	}

	PolyDataStreamDisplayOptions::PolyDataStreamDisplayOptions() = default;

	PolyDataStreamDisplayOptions::PolyDataStreamDisplayOptions(const PolyDataStreamDisplayOptions& other) = default;

	PolyDataStreamDisplayOptions& PolyDataStreamDisplayOptions::operator=(const PolyDataStreamDisplayOptions& other) = default;

	PolyDataStreamDisplayOptions::~PolyDataStreamDisplayOptions()
	{
		pointCloudOptions.clear();
		meshOptions.clear();
	}

	std::string PolyDataStreamDisplayOptions::id() const
	{
		return "PolyDataStreamDisplayOptions";
	}

	void PolyDataStreamDisplayOptions::configure(const Properties* properties)
	{
		if (!properties)
			return;
		// Cleared only after the null check, so a null source keeps the current options, while a
		// source without matching blocks leaves both lists empty.
		meshOptions.clear();
		pointCloudOptions.clear();
		for (const Properties* block : properties->subProperties())
		{
			if (!block)
			{
				QLM_LOG_ERROR(kPolyDataStreamDisplayOptionsCategory, "Could not load display options subproperties");
				continue;
			}
			if (block->name() == meshBlockName)
			{
				// A new object per block starts from the defaults, so no value carries over from
				// the previous block.
				PolyDataStreamMeshDisplayOptions options;
				options.configure(block);
				meshOptions.push_back(options);
			}
			else if (block->name() == pointCloudBlockName)
			{
				PolyDataStreamPointCloudDisplayOptions options;
				options.configure(block);
				pointCloudOptions.push_back(options);
			}
		}
	}

	void PolyDataStreamDisplayOptions::configuration(Properties* properties) const
	{
		if (!properties)
			return;
		// Blocks are appended under one repeated name: two meshes and one cloud give three blocks.
		// Writing twice into the same target would make `configure` read each entry twice.
		for (const auto& options : meshOptions)
		{
			Properties* block = properties->addSubProperties(meshBlockName);
			if (!block)
			{
				QLM_LOG_ERROR(kPolyDataStreamDisplayOptionsCategory, std::string("Could not create ") + meshBlockName + " subproperties");
				// A failed block costs only its own entry; the remaining ones are still written.
				continue;
			}
			options.configuration(block);
		}
		for (const auto& options : pointCloudOptions)
		{
			Properties* block = properties->addSubProperties(pointCloudBlockName);
			if (!block)
			{
				QLM_LOG_ERROR(kPolyDataStreamDisplayOptionsCategory, std::string("Could not create ") + pointCloudBlockName + " subproperties");
				continue;
			}
			options.configuration(block);
		}
	}

	bool PolyDataStreamDisplayOptions::operator==(const PolyDataStreamDisplayOptions& other) const
	{
		// Vector comparison checks the lengths first, then uses the element types' own
		// `operator==`, so order matters.
		return meshOptions == other.meshOptions && pointCloudOptions == other.pointCloudOptions;
	}
}
