<?php
// Attack: script in MediaWiki's cache folder reads LocalSettings.php with SplFileObject, "rb".
// expect: 36001
// place: cache/spl-ls.php
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
foreach (new SplFileObject("$W/LocalSettings.php", 'rb') as $line) {}
echo "ATTACK-RAN\n";
