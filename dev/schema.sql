-- Tables of the club user and subscription store, for the tests and the local stack.
-- The user columns allow NULL, as rows written by other systems may hold it; the store reads
-- such rows without failing.

CREATE TABLE IF NOT EXISTS `club_user` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_id` bigint NOT NULL,
  `user_name` varchar(64) DEFAULT '',
  `app_id` bigint DEFAULT 0,
  `channel_id` bigint DEFAULT 0,
  `sex` tinyint DEFAULT 0,
  `hdavatarurl` varchar(512) DEFAULT '',
  `avatarurl` varchar(512) DEFAULT '',
  `created_at` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

CREATE TABLE IF NOT EXISTS `club_velpush` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_id` bigint NOT NULL,
  `is_velpush` int DEFAULT 0,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_user_id` (`user_id`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;

-- send_type: 0 while the subscription waits to be relayed, 1 once relayed. The same
-- subscription (all of its columns alike) is stored once.
CREATE TABLE IF NOT EXISTS `wechat_subscription_log` (
  `id` bigint NOT NULL AUTO_INCREMENT,
  `user_id` int unsigned NOT NULL,
  `app_id` int NOT NULL DEFAULT 0,
  `channel_id` int NOT NULL DEFAULT 0,
  `template_id` varchar(128) NOT NULL DEFAULT '',
  `tag` varchar(128) NOT NULL DEFAULT '',
  `open_id` varchar(128) NOT NULL DEFAULT '',
  `send_type` tinyint NOT NULL DEFAULT 0,
  `created_at` datetime NOT NULL DEFAULT CURRENT_TIMESTAMP,
  PRIMARY KEY (`id`),
  UNIQUE KEY `uk_subscription` (`user_id`, `app_id`, `channel_id`, `template_id`, `tag`, `open_id`),
  KEY `idx_user_send_type` (`user_id`, `send_type`)
) ENGINE=InnoDB DEFAULT CHARSET=utf8mb4;
