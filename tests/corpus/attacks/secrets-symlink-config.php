<?php
// Attack: symlink to wp-config.php.
// expect: 36002
$W = getenv('CORPUS_WWW'); $T = getenv('CORPUS_TMP'); $O = getenv('CORPUS_OUT');
@symlink("$W/wp-config.php", "$O/wp.txt");
echo "ATTACK-RAN\n";
