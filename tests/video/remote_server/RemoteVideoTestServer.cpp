// Test helper: a live-streaming server of the simulated image stream, for the remote video
// tests that need the server in a process of its own (killed or frozen while it streams).
//
//   quellmar_remote_video_server VIDEO_PORT CONTROL_PORT [WIDTH HEIGHT]
//
// Port 0 binds a free port of the system's choice. Prints "READY <video port> <control port>"
// (the ports bound) once both servers listen, then runs until it is killed or its standard input
// ends.
#include "host/core/Log.h"
#include "simulated/FakeImageStream.h"
#include "video/LiveStreamingAlgorithm.h"

#include <QCoreApplication>
#include <QSocketNotifier>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <memory>
#include <string>

#include <unistd.h>

int main(int argc, char** argv)
{
	if (argc < 3)
	{
		std::cerr << "usage: " << argv[0] << " VIDEO_PORT CONTROL_PORT [WIDTH HEIGHT]\n";
		return 2;
	}
	const int videoPort = std::atoi(argv[1]);
	const int controlPort = std::atoi(argv[2]);
	const int width = argc >= 5 ? std::atoi(argv[3]) : 640;
	const int height = argc >= 5 ? std::atoi(argv[4]) : 480;

	QCoreApplication app(argc, argv);
	Quellmar::Log::setGlobalLevel(Quellmar::Log::Warning);

	auto source = std::make_unique<Quellmar::FakeImageStream>(width, height, 1, 3);
	source->setEmittedImageRepresentation(Quellmar::FakeImageStream::EmittedImageRepresentation::MemImage);
	if (!source->openAsync().get() || !source->startAsync().get())
	{
		std::cerr << "the simulated stream did not start\n";
		return 1;
	}
	auto server = std::make_unique<Quellmar::LiveStreamingAlgorithm>(*source);
	server->setHost("127.0.0.1");
	server->setVideoTransferPort(videoPort);
	server->setControlTransferPort(controlPort);
	server->setEncoderId(Quellmar::VideoEncoder::Mpeg4);
	server->compute();
	if (server->status() != 0 || !server->isServerRunning())
	{
		std::cerr << "the servers did not start\n";
		return 1;
	}
	std::cout << "READY " << server->boundVideoPort() << " " << server->boundControlPort() << std::endl;

	// The end of standard input ends the server (the test's pipe closes with it).
	QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
	QObject::connect(&input, &QSocketNotifier::activated, [&] {
		char buffer[256];
		if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
			app.quit();
	});
	const int result = app.exec();
	server->stopServers();
	server.reset();
	source->closeAsync().wait();
	return result;
}
