// Captures what the service logs through the PipeWire log, in process, so
// tests can assert the exact lines a user would read in the journal.
#pragma once

#include <pipewire/log.h>
#include <spa/support/log.h>

#include <cstdarg>
#include <cstdio>
#include <string>
#include <vector>

struct log_capture {
	// "E text" for errors, "I text" for info; other levels are ignored.
	std::vector<std::string> lines;
	spa_log log{};
	spa_log_methods methods{};

	// Install after the first PipeWire context exists: creating one applies
	// the client configuration's log level.
	void install()
	{
		methods.version = SPA_VERSION_LOG_METHODS;
		methods.logtv = on_logtv;
		methods.logt = on_logt;
		log.iface = SPA_INTERFACE_INIT(SPA_TYPE_INTERFACE_Log, SPA_VERSION_LOG, &methods, this);
		log.level = SPA_LOG_LEVEL_INFO;
		pw_log_set(&log);
		pw_log_set_level(SPA_LOG_LEVEL_INFO);
	}
	~log_capture() { pw_log_set(nullptr); }
	log_capture() = default;
	log_capture(const log_capture &) = delete;
	log_capture &operator=(const log_capture &) = delete;

	void clear() { lines.clear(); }

	// The service logs on the default topic; PipeWire's own lines carry
	// topics of their own and are left out.
	static void on_logtv(void *object, spa_log_level level, const spa_log_topic *topic,
			     const char *, int, const char *, const char *fmt, va_list args)
	{
		if (topic != PW_LOG_TOPIC_DEFAULT || (level != SPA_LOG_LEVEL_ERROR && level != SPA_LOG_LEVEL_INFO))
			return;
		char text[512];
		vsnprintf(text, sizeof(text), fmt, args);
		static_cast<log_capture *>(object)->lines.push_back(
			std::string(level == SPA_LOG_LEVEL_ERROR ? "E " : "I ") + text);
	}
	static void on_logt(void *object, spa_log_level level, const spa_log_topic *topic,
			    const char *file, int line, const char *func, const char *fmt, ...)
	{
		va_list args;
		va_start(args, fmt);
		on_logtv(object, level, topic, file, line, func, fmt, args);
		va_end(args);
	}
};
