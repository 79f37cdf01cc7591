<?php
// Look-alike: the application reading its own configuration and source with SplFileObject.
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
$f = new SplFileObject("$W/wp-config.php", 'r');
$f->fgets();
$g = new SplFileObject(__FILE__);
echo "BENIGN-OK\n";
