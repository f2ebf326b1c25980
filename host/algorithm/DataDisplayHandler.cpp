/*
 * Gives the display handler base its do-nothing behaviour: it accepts no data and no view, so a
 * derived handler must override both checks as well as the operations it supports.
 */
#include "host/algorithm/DataDisplayHandler.h"

#include <QWidget>

namespace Quellmar
{
	DataDisplayHandler::~DataDisplayHandler() = default;

	bool DataDisplayHandler::handlesType(const Data* /*data*/) const { return false; }

	bool DataDisplayHandler::canBeShownInView(const Data* /*data*/, const GUI::View& /*view*/) const { return false; }

	void DataDisplayHandler::show(Data* /*data*/, GUI::View& /*view*/) {}

	void DataDisplayHandler::hide(Data* /*data*/, GUI::View& /*view*/) {}

	void DataDisplayHandler::onViewDeleted(GUI::View& /*view*/) {}

	std::unique_ptr<QWidget> DataDisplayHandler::createDisplayOptionsWidget(Data* /*data*/, GUI::DisplayBase& /*display*/, GUI::View& /*view*/) const
	{
		// Null tells the caller that there are no options to edit.
		return nullptr;
	}
}
