#pragma once

namespace Quellmar
{
	/// Base of the objects that show one kind of data object in the host's views. Handlers are
	/// registered by name with `DataDisplayHandlerFactory`; the view-facing operations belong to
	/// the GUI layer.
	class DataDisplayHandler
	{
	public:
		virtual ~DataDisplayHandler();
	};
}
