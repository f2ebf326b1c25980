#pragma once

#include <QApplication>

namespace Quellmar::Test
{
	/// The process's QApplication for widget tests, made on first use and kept until exit
	/// (Qt allows one per process) and named after the test executable. Settings go to Qt's
	/// test locations.
	QApplication& guiApp();
}
